/*
 * Answers the three account requests: 201 signs in, 202 ends a session and 203 returns the
 * account's profile. HandleLoginRequest holds the store's mutex for the whole request and picks
 * the branch by protocol id. SignIn checks the account and the machine, registers a machine it has
 * not seen before and opens a session. The id of that session is what 202 and 203 look up later.
 */
#include "tools/testserver/protocol_handlers.h"
#include "tools/testserver/reply_builder.h"

namespace testserver
{
namespace
{

// Action results of a sign-in (the client turns them into its own codes).
constexpr int kSignedIn = 1;
constexpr int kBadEmailOrPassword = 2;
constexpr int kMachineOfOtherAccount = 3;
constexpr int kMachineLimit = 4;
constexpr int kUpdateRequired = 5;
constexpr int kUnknownMachine = 9;
constexpr int kInactiveAccount = 12;

// The first failing check decides the reply code, and nothing in the store is added until all of
// them have passed.
std::string SignIn(BackupStore& store, const ProtocolRequest& request)
{
    const std::string email = request.Get("emailaddress");
    const std::string guid = request.Get("machine-guid");
    const bool automatic = ParamInt(request, "login-level") == 1;
    const AccountConfig* account = store.FindAccount(email);
    if (account == nullptr)
        return ResultOnlyReply(request, kBadEmailOrPassword);
    if (guid.empty())
        return ResultOnlyReply(request, kUnknownMachine);
    Machine* machine = store.FindMachine(guid);
    if (machine != nullptr && machine->email != email)
        return ResultOnlyReply(request, kMachineOfOtherAccount);
    // The automatic sign-in at service start carries no password: the registered machine
    // identity stands for it.
    if (automatic) {
        // A machine of another account was refused above, so a non-null machine here is registered
        // to this email.
        if (machine == nullptr)
            return ResultOnlyReply(request, kUnknownMachine);
    } else if (request.Get("password") != account->password) {
        return ResultOnlyReply(request, kBadEmailOrPassword);
    }
    if (account->inactive)
        return ResultOnlyReply(request, kInactiveAccount);
    bool newMachine = false;
    // The limit applies only to a machine not yet registered, and a limit of 0 or less means none.
    // With a limit of 2 and two machines, a third is refused while the first two still sign in.
    if (machine == nullptr) {
        if (account->machineLimit > 0 &&
            store.MachinesOf(email).size() >= static_cast<size_t>(account->machineLimit))
            return ResultOnlyReply(request, kMachineLimit);
        machine = &store.AddMachine(guid, email, request.Get("computer-name"));
        newMachine = true;
    }
    const Session& session = store.NewSession(email, guid);
    const std::string uid = store.UserIdOf(email);

    const UpdateOffer& offer = account->update;
    // A required offer of version 7 stops a client reporting 6 but not one reporting 7. The
    // session is opened either way; only the reply differs.
    const bool mustUpdate =
        offer.required && offer.version > ParamInt(request, "Velmo-version") && offer.version > 0;
    ReplyBuilder reply(request.protocolName);
    reply.Add("action-result", mustUpdate ? kUpdateRequired : kSignedIn)
        .Add("Velmo-version", offer.version)
        .Add("download-url", offer.url)
        .Add("download-size", offer.size)
        .Add("machine-guid", machine->guid)
        .Add("uid", uid)
        .Add("session-id", session.id)
        .Add("session-secret", session.secret);
    if (!mustUpdate) {
        reply.Add("zip-passwd", account->zipPassword)
            .Add("bandwidth", account->bandwidth)
            .Add("isNewMachine", newMachine ? 1 : 0)
            .Add("profile", ProfileOf(store, email));
    }
    return reply.Finish();
}

} // namespace

std::string HandleLoginRequest(BackupStore& store, const ProtocolRequest& request)
{
    std::scoped_lock lock(store.Mutex());
    switch (request.protocolId) {
    case 201:
        return SignIn(store, request);
    case 202: {
        // The reply is 1 whether or not the id named a session.
        store.EndSession(static_cast<int32_t>(ParamInt(request, "session-id")));
        return ResultOnlyReply(request, 1);
    }
    case 203: {
        const Session* session =
            store.FindSession(static_cast<int32_t>(ParamInt(request, "session-id")));
        if (session == nullptr || session->expired)
            return ResultOnlyReply(request, kSessionExpired);
        ReplyBuilder reply(request.protocolName);
        reply.Add("action-result", 1).Add("profile", ProfileOf(store, session->email));
        return reply.Finish();
    }
    default:
        return ResultOnlyReply(request, 0);
    }
}

} // namespace testserver
