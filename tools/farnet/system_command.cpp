/*
 * Runs a program by fork and execv and gathers its stdout and stderr, mixed in one pipe, into one
 * text. That text becomes the output on exit code 0 and the error otherwise.
 */
#include "tools/farnet/system_command.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace farnet
{
namespace
{

// Returns the full path, as execv does not search PATH; the first folder with an executable match
// wins, and an empty result means none has it.
std::string FindProgram(const std::string& program)
{
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = folder + program;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

} // namespace

bool RunSystemCommand(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input, std::string* error, std::string* output)
{
    std::string words;
    auto fail = [&](std::string why) {
        if (error != nullptr)
            *error = program + ": " + why;
        return false;
    };
    const std::string path = FindProgram(program);
    if (path.empty())
        return fail("not installed (scripts/install-deps.sh installs it)");
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // Taken once argv is complete, since a growing vector would move its strings and leave these
    // pointers dangling.
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    // The input goes in a memory file, so nothing here waits on a pipe or can take a SIGPIPE.
    const int in = ::memfd_create("command-input", MFD_CLOEXEC);
    int fromChild[2] = {-1, -1};
    // Writing leaves the file offset at the end, so it is set back to 0 for the child to read from
    // the start.
    if (in < 0 || ::pipe2(fromChild, O_CLOEXEC) != 0 ||
        ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::lseek(in, 0, SEEK_SET) != 0) {
        // Saved before the closes below, which may change errno.
        const std::string why = std::strerror(errno);
        for (int fd : {in, fromChild[0], fromChild[1]})
            if (fd >= 0)
                ::close(fd);
        return fail(why);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::dup2(fromChild[1], STDERR_FILENO);
        ::execv(path.c_str(), pointers.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(fromChild[1]);
    if (pid < 0) {
        ::close(fromChild[0]);
        return fail(std::strerror(errno));
    }
    char buffer[4096];
    // Reads to the end before waitpid: a child with more to say than the pipe holds would
    // otherwise block while the parent waits for it. The end comes because the parent has closed
    // its own writing end.
    for (;;) {
        const ssize_t got = ::read(fromChild[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        words.append(buffer, static_cast<size_t>(got));
    }
    ::close(fromChild[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (output != nullptr)
            *output = std::move(words);
        return true;
    }
    // A failed execv ends the child with 127 and no words, hence the fallback.
    return fail(words.empty() ? "failed" : words);
}

} // namespace farnet
