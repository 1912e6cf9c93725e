// The sign-in dialog and the silent sign-in against the fake service: validation, the
// countdown, every outcome, success, a lost or missing connection and the silent bound.
#include <QtTest/QtTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "desktop/shell/account_notices.h"
#include "desktop/shell/busy_picture.h"
#include "desktop/shell/login_dlg.h"
#include "desktop/shell/proxy_setting.h"
#include "desktop/shell/remembered_sign_in.h"
#include "desktop/shell/windows_test_harness.h"

using namespace velmo::desktop;

namespace
{

// Empty when no message was shown, so a data row with an empty message expects silence and not a
// box with empty text.
QString LastMessage(const FakePrompter& prompter)
{
    const auto messages = prompter.Messages();
    return messages.empty() ? QString() : QString::fromStdU16String(messages.back().text);
}

// Replaces the remembered address that the constructor put in the e-mail field.
void Fill(CVELMOLoginDlg& dialog, const QString& email, const QString& password)
{
    dialog.EmailEdit()->setText(email);
    dialog.PasswordEdit()->setText(password);
}

// Login pressed: the sign-in is asked off the main thread, and its answer is in on return.
void PressLogin(WindowsHarness& h, CVELMOLoginDlg& dialog)
{
    dialog.OnOK();
    // Moves the clock by nothing: the answer is delivered, but no tick fires yet.
    h.Advance(0);
}

// Builds what the service reports once a poll is ready. A result of 1 means signed in; with
// another result the code says why not. The other fields keep their defaults, which a test changes
// where it needs them.
SignInResultData Outcome(float result, float code)
{
    SignInResultData data;
    data.fResult = result;
    data.fSignInCode = code;
    return data;
}

} // namespace

// Each test sets up its own harness with a fake service, prompter and clock, then runs the dialog
// inside InSignIn. ScriptHr queues one answer per call of the named method; when the queue is used
// up, the fake succeeds and hands out signInResult. Time moves when a test advances it, so sixty
// ticks pass at once.
class LoginTest : public QObject
{
    Q_OBJECT

  private slots:
    void init()
    {
        qputenv("VELMO_PROGRAM_DIR", VELMO_SHELL_BINARY_DIR);
        // The countdown is shared across dialogs, so one test's remainder would shift the tick
        // counts of the next.
        CVELMOLoginDlg::ResetCountdown();
    }

    // An empty message goes with input that is accepted, and an empty "sent" with input that must
    // not reach the service.
    void validation_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("sent");
        QTest::newRow("blanks only") << "   "
                                     << "pw"
                                     << "Empty email or password."
                                     << "";
        QTest::newRow("no password") << "a@b.c"
                                     << ""
                                     << "Empty email or password."
                                     << "";
        QTest::newRow("inner blank") << "a b@c.d"
                                     << "pw"
                                     << "Invalid email or password."
                                     << "";
        QTest::newRow("apostrophe") << "o'neil@c.d"
                                    << "pw"
                                    << "Invalid email or password."
                                    << "";
        // The fake's call list masks the password, so this row proves the trimmed address, the
        // 60000 and the flag of 0, but not what became of the blanks around the password.
        QTest::newRow("trimmed") << "  a@b.c  "
                                 << " pw "
                                 << ""
                                 << "SignIn(a@b.c, ***, 60000, 0)";
    }
    void validation()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(QString, sent);
        WindowsHarness h;
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            Fill(dialog, email, password);
            PressLogin(h, dialog);
            QCOMPARE(LastMessage(h.prompter), message);
            if (!message.isEmpty())
                QCOMPARE(h.prompter.Messages().back().caption, std::u16string(u"Network error."));
            QCOMPARE(h.service->CallCount("SignIn"), sent.isEmpty() ? 0 : 1);
            if (!sent.isEmpty()) {
                const auto calls = h.service->Calls();
                QVERIFY(std::find(calls.begin(), calls.end(), sent.toStdString()) != calls.end());
                // The input was accepted, so the attempt is running and Login stays locked.
                QVERIFY(!dialog.LoginButton()->isEnabled());
            }
        });
    }

    // The whole life of an attempt that gets no outcome. The 80 unready answers are more than the
    // 61 polls made before the countdown ends, so the fake does not fall back to a finished
    // sign-in.
    void countdownThenTimeOut()
    {
        WindowsHarness h;
        h.service->ScriptHr("GetSignInResult", std::vector<int32_t>(80, kS_FALSE));
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            Fill(dialog, "a@b.c", "pw");
            PressLogin(h, dialog);
            QStringList shown;
            // These 61 ticks see the values 60 down to 0.
            for (int tick = 0; tick < 61; ++tick) {
                h.Advance(CVELMOLoginDlg::kTickMs);
                const QString text = dialog.CountdownLabel()->text();
                // Keeps changes only: the label holds "30" for ten ticks but is listed once. The
                // leading empty entry is the time before 30 is reached.
                if (shown.isEmpty() || shown.back() != text)
                    shown << text;
            }
            QCOMPARE(shown, QStringList({"", "30", "20", "10", "9", "8", "7", "6", "5", "4", "3",
                                         "2", "1", "0"}));
            QVERIFY(h.prompter.Messages().empty());
            // Sees -1, which ends the attempt without another poll.
            h.Advance(CVELMOLoginDlg::kTickMs); // the tick after 0
            QCOMPARE(LastMessage(h.prompter), QString("Network timed out. Try again later."));
            QCOMPARE(h.prompter.Messages().back().icon, BoxIcon::None);
            QVERIFY(dialog.LoginButton()->isEnabled());
            QVERIFY(dialog.EmailEdit()->isEnabled());
            QVERIFY(!dialog.Polling());
            QCOMPARE(CVELMOLoginDlg::Countdown(), 60);
        });
    }

    // Rows with an empty message differ in what happens instead: 4 has no case and just unlocks
    // the inputs, 10 leads to the update offer, and 13 shows a notice through RunModal, which the
    // prompter records apart from messages.
    void outcomes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("2") << 2 << "Network timed out. Try again later.";
        QTest::newRow("3") << 3 << "Unable to connect to Velmo server.";
        QTest::newRow("5") << 5 << "Invalid email or password.";
        QTest::newRow("8") << 8 << "This computer is registered with another account.";
        QTest::newRow("9") << 9 << "No more computers can register with this account.";
        QTest::newRow("14") << 14 << "Server is in maintenance now, please try again later.";
        QTest::newRow("4, silent") << 4 << "";
        QTest::newRow("10, update required") << 10 << "";
        QTest::newRow("13, not activated") << 13 << "";
    }
    void outcomes()
    {
        QFETCH(int, code);
        QFETCH(QString, message);
        WindowsHarness h;
        h.service->signInResult = Outcome(0, static_cast<float>(code));
        // One unready poll first, so the outcome arrives on the second tick and the countdown has
        // already moved to 59.
        h.service->ScriptHr("GetSignInResult", {kS_FALSE});
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            Fill(dialog, "a@b.c", "pw");
            PressLogin(h, dialog);
            h.Advance(CVELMOLoginDlg::kTickMs);
            h.Advance(CVELMOLoginDlg::kTickMs);
            QCOMPARE(LastMessage(h.prompter), message);
            // A required update closes the dialog, so unlike the other codes there are no inputs
            // to look at afterwards.
            if (code == 10) {
                QCOMPARE(h.steps.updateOffers, 1);
                QCOMPARE(h.steps.requiredOffers, 1);
                QCOMPARE(dialog.result(), int(QDialog::Rejected));
                QVERIFY(dialog.isHidden());
            } else {
                QCOMPARE(h.steps.updateOffers, 0);
                QVERIFY(dialog.LoginButton()->isEnabled());
                QVERIFY(dialog.EmailEdit()->isEnabled());
            }
            if (code == 13) {
                QCOMPARE(h.prompter.modalsShown.size(), size_t(1));
                auto* notice = qobject_cast<CComputerdeletedDlg*>(h.prompter.modalsShown[0]);
                QVERIFY(notice != nullptr);
                QCOMPARE(notice->CurrentForm(), CComputerdeletedDlg::Form::NotActivated);
                QCOMPARE(app.m_strNoticeUserName, std::u16string(u"a@b.c"));
                // The flag selects the notice's form and must be down again once the notice has
                // closed, or later notices would show the activation form too.
                QCOMPARE(app.m_bNotActivatedNotice, 0);
            }
            // A message resets the countdown (then one tick counts); a silent failure goes on
            // from where it stood.
            QCOMPARE(CVELMOLoginDlg::Countdown(), (code == 4 || code == 10) ? 58 : 59);
        });
        // The notice is a single shared instance made with this harness's application, so it is
        // dropped before another test brings its own.
        CComputerdeletedDlg::ReleaseInstance();
    }

    // Follows one success from the typed text to what is stored, first in the application and
    // then, after InSignIn returns, in the user's file and the registry values.
    void successStoresTheAccount()
    {
        WindowsHarness h;
        h.service->signInResult = Outcome(1, 0);
        h.service->signInResult.nResumeKind = 5;
        // Differs from the 1 the dialog starts its flag with, so the 0 checked below must have
        // come from the service.
        h.service->signInFlag = 0;
        h.InSignIn(
            [&](CVELMOGUIApp& app) {
                CVELMOLoginDlg dialog(app);
                // The address has a blank to trim. The password has an inner blank, which must
                // stay, and a letter that takes two bytes in UTF-8: nine bytes in all, so twelve
                // Base64 characters without padding, with a '+' among them.
                Fill(dialog, " user@example.com", QString::fromUtf8("pä ss>?~"));
                PressLogin(h, dialog);
                h.Advance(CVELMOLoginDlg::kTickMs);
                QCOMPARE(dialog.result(), int(QDialog::Accepted));
                QCOMPARE(app.m_strUserName, std::u16string(u"user@example.com"));
                // python3 -c "import base64; print(base64.b64encode('pä ss>?~'.encode()))"
                QCOMPARE(app.m_strPassword, std::u16string(u"cMOkIHNzPj9+"));
                QCOMPARE(app.m_nSignInFlag, 1);
                QCOMPARE(app.m_bSignedIn, 1);
                QCOMPARE(app.m_nResumeKind.load(), 5);
                QCOMPARE(app.m_nSignInRestoreFlag.load(), 0);
                QVERIFY(app.m_pSignInResult != nullptr);
                QVERIFY(!h.tray.shown);
            },
            kIdOk);
        // Start-up then keeps what the dialog left: the password in the user's own file only.
        QCOMPARE(LoadRememberedSignIn(h.SignInFile()).password, std::u16string(u"cMOkIHNzPj9+"));
        // The name is kept in the registry values, while the password must be absent there.
        QCOMPARE(h.service->regStrings[u"SOFTWARE\\Velmo\\Config\\UserName"],
                 std::u16string(u"user@example.com"));
        QVERIFY(h.service->regStrings.count(u"SOFTWARE\\Velmo\\Config\\PSW") == 0);
    }

    // Without a connection, or when a poll fails, the attempt ends and the inputs come back.
    void noConnectionEndsTheAttempt_data()
    {
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("no connection") << true;
        QTest::newRow("failed poll") << false;
    }
    // The two rows reach the same message by different routes. With no connection, OnOK just arms
    // the tick, and the tick finds no client. With a failed poll, the sign-in is taken and
    // OnSignInResult ends the attempt.
    void noConnectionEndsTheAttempt()
    {
        QFETCH(bool, disconnect);
        WindowsHarness h;
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            Fill(dialog, "a@b.c", "pw");
            if (disconnect)
                h.service->SetConnected(false);
            else
                h.service->ScriptHr("GetSignInResult", {kE_FAIL});
            PressLogin(h, dialog);
            h.Advance(CVELMOLoginDlg::kTickMs);
            QCOMPARE(LastMessage(h.prompter),
                     QString("Cannot connect to the server. Try again later."));
            QVERIFY(dialog.LoginButton()->isEnabled());
            QVERIFY(dialog.PasswordEdit()->isEnabled());
            // Neither a timer nor a call is left over, so the ended attempt cannot start up again
            // by itself.
            QVERIFY(!dialog.Polling());
            h.service->SetConnected(true);
        });
    }

    // A lost connection is told apart from a failed poll: the message is the same, but here the
    // dialog closes instead of giving the inputs back.
    void lostServiceCancels()
    {
        WindowsHarness h;
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            Fill(dialog, "a@b.c", "pw");
            h.service->ScriptHr("GetSignInResult", {kObjectDisconnected});
            PressLogin(h, dialog);
            h.Advance(CVELMOLoginDlg::kTickMs);
            QCOMPARE(LastMessage(h.prompter),
                     QString("Cannot connect to the server. Try again later."));
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
        });
    }

    // Login clicked while the service will not take the sign-in at once. Refused: said so at
    // once, the inputs back, nothing polled. Busy: a note says another sign-in runs and each
    // tick asks again until it is taken, or, busy to the end, the countdown ends with the busy
    // message; an outcome saying its turn never came is asked again as a busy start. The asks
    // and the polls go over one connection, which the outcome belongs to.
    void aRefusedOrBusyStartIsShown_data()
    {
        QTest::addColumn<int>("refusal");  // SignIn's started value with S_FALSE
        QTest::addColumn<int>("notTaken"); // SignIn answers S_FALSE this often
        QTest::addColumn<int>("code");     // the outcome's code once taken (0: signed in)
        QTest::addColumn<QString>("message");
        const QString busy = "Another sign-in is in progress on this computer. Try again later.";
        QTest::newRow("refused")
            << kSignInRefused << 1 << 0
            << "The backup service could not start the sign-in. Try again later.";
        QTest::newRow("busy, then taken") << kSignInBusy << 2 << 0 << "";
        // 200 busy answers are more than the attempt can ask for. The first ask takes the
        // countdown to 59, and the 61st tick sees -1.
        QTest::newRow("busy to the end") << kSignInBusy << 200 << 0 << busy;
        // The start itself is taken each time, and it is the outcome that says busy. Asking and
        // polling then alternate, and just the poll lowers the countdown, so the end comes on
        // about the 122nd tick and not the 62nd.
        QTest::newRow("its turn never came") << kSignInBusy << 0 << kSignInCodeBusy << busy;
    }
    void aRefusedOrBusyStartIsShown()
    {
        QFETCH(int, refusal);
        QFETCH(int, notTaken);
        QFETCH(int, code);
        QFETCH(QString, message);
        WindowsHarness h;
        h.service->signInRefusal = refusal;
        h.service->ScriptHr("SignIn",
                            std::vector<int32_t>(static_cast<size_t>(notTaken), kS_FALSE));
        // Code 0 stands for success in this table, so it is paired with a result of 1.
        h.service->signInResult = Outcome(code == 0 ? 1 : 0, static_cast<float>(code));
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            // Shown for real, because the test clicks the button and isVisible() is false for a
            // child of a hidden dialog.
            dialog.show();
            Fill(dialog, "a@b.c", "pw");
            QTest::mouseClick(dialog.LoginButton(), Qt::LeftButton);
            h.Advance(0);
            // The note is expected right after the click only if that first ask is answered busy.
            // In the last row the first ask is taken, and the note comes later.
            const bool noted = refusal == kSignInBusy && notTaken > 0;
            if (noted) {
                QVERIFY(dialog.NoteLabel() != nullptr && dialog.NoteLabel()->isVisible());
                QCOMPARE(dialog.NoteLabel()->text(),
                         QString("Another sign-in is in progress; waiting for it to end."));
            }
            // Stops at the first message or at acceptance. The limit of 200 leaves room for the
            // slowest row and keeps a dialog that does not end from hanging the test.
            for (int tick = 0; tick < 200 && dialog.result() != QDialog::Accepted &&
                               h.prompter.Messages().empty();
                 ++tick)
                h.Advance(CVELMOLoginDlg::kTickMs);
            QCOMPARE(LastMessage(h.prompter), message);
            QCOMPARE(dialog.result() == QDialog::Accepted, message.isEmpty());
            if (noted)
                QVERIFY(!dialog.NoteLabel()->isVisible());
            if (!message.isEmpty()) {
                QVERIFY(dialog.LoginButton()->isEnabled());
                QVERIFY(!dialog.Polling());
            }
            const int asks = h.service->CallCount("SignIn");
            if (refusal == kSignInRefused) {
                QCOMPARE(asks, 1);
                QCOMPARE(h.service->CallCount("GetSignInResult"), 0);
            } else if (message.isEmpty()) {
                // Two busy answers and the one that was taken make three asks.
                QCOMPARE(asks, notTaken + 1);
            } else {
                // The exact number depends on how asks and polls alternate, so it is enough that
                // there was more than one.
                QVERIFY2(asks > 1, "a busy sign-in was not asked again");
            }
            // The thread stands for the connection. A poll made from another thread would be
            // asking about an outcome that belongs to someone else's sign-in. In the refused row
            // there are no polls, and the loop has nothing to compare.
            const std::vector<std::thread::id> threads = h.service->CallThreads("SignIn");
            for (const std::thread::id poll : h.service->CallThreads("GetSignInResult"))
                QVERIFY2(poll == threads.front(), "the sign-in and its polls went apart");
        });
    }

    // The silent sign-in, refused, is said so without polling; busy, it asks again each second.
    void silentSignInRefusedOrBusy()
    {
        WindowsHarness refused;
        refused.service->ScriptHr("SignIn", {kS_FALSE});
        refused.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            QCOMPARE(dialog.SilentSignIn(), 4);
            QCOMPARE(LastMessage(refused.prompter),
                     QString("The backup service could not start the sign-in. Try again later."));
            QCOMPARE(refused.service->CallCount("GetSignInResult"), 0);
        });

        WindowsHarness busy;
        busy.service->signInRefusal = kSignInBusy;
        // The first ask is answered busy and the second is taken. The poll after it finds the
        // success, which gives two asks, a return of 0 and no message.
        busy.service->ScriptHr("SignIn", {kS_FALSE});
        busy.service->signInResult = Outcome(1, 0);
        busy.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            QCOMPARE(dialog.SilentSignIn(), 0);
            QCOMPARE(busy.service->CallCount("SignIn"), 2);
            QVERIFY(busy.prompter.Messages().empty());
        });
    }

    void silentSignIn()
    {
        WindowsHarness h;
        h.service->signInResult = Outcome(1, 0);
        h.service->ScriptHr("GetSignInResult", {kS_FALSE, kS_FALSE});
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            QCOMPARE(dialog.SilentSignIn(), 0);
            // Two unready polls and the one that brings the outcome.
            QCOMPARE(h.service->CallCount("GetSignInResult"), 3);
            QVERIFY(app.m_pSignInResult != nullptr);
        });
    }

    // The server not reached while the service is still signed in as this user (its session's
    // ID comes along): the remembered user goes on without a password. Without that session,
    // and in the dialog, where a typed password was never checked, it stays a failure.
    void silentSignInWhileTheServerIsAway()
    {
        // Code 3 together with a user ID is the case that counts as signed in. The resume kind is
        // set so the test can see that it is carried over in this case too.
        SignInResultData kept = Outcome(0, 3);
        kept.strUserId = u"4711";
        kept.nResumeKind = 1;
        WindowsHarness h;
        h.service->signInResult = kept;
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            QCOMPARE(dialog.SilentSignIn(), 0);
            QVERIFY(h.prompter.Messages().empty());
            QVERIFY(app.m_pSignInResult != nullptr);
            QCOMPARE(app.m_nResumeKind.load(), 1);
        });

        WindowsHarness alone;
        alone.service->signInResult = Outcome(0, 3);
        alone.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            QCOMPARE(dialog.SilentSignIn(), 4);
            QCOMPARE(LastMessage(alone.prompter), QString("Unable to connect to Velmo server."));
        });

        // The same record that lets the silent sign-in through is given to the dialog. OnFailure
        // goes by the code alone and does not look at the user ID.
        WindowsHarness typed;
        typed.service->signInResult = kept;
        typed.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            Fill(dialog, "a@b.c", "pw");
            PressLogin(typed, dialog);
            typed.Advance(CVELMOLoginDlg::kTickMs);
            QCOMPARE(LastMessage(typed.prompter), QString("Unable to connect to Velmo server."));
            QVERIFY(dialog.result() != int(QDialog::Accepted));
        });
    }

    void updateOffersAreRequiredOnlyWhenRefused()
    {
        // A refusal as too old (code 10) offers a required update, silently or in the dialog;
        // a newer version after a success offers an available one.
        WindowsHarness silent;
        silent.service->signInResult = Outcome(0, 10);
        silent.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            // 1 and not 4, so the caller can tell a required update from an ordinary failure.
            QCOMPARE(dialog.SilentSignIn(), 1);
        });
        QCOMPARE(silent.steps.updateOffers, 1);
        // Counts offers made as required, the last argument of RunUpdateOffer; updateOffers counts
        // both kinds.
        QCOMPARE(silent.steps.requiredOffers, 1);

        WindowsHarness newer;
        SignInResultData data = Outcome(1, 0);
        // The latest version is one above the installed one, the smallest difference that triggers
        // the offer.
        data.dwInstalledVersion = 2010804;
        data.dwLatestVersion = 2010805;
        newer.service->signInResult = data;
        newer.InSignIn([&](CVELMOGUIApp& app) {
            // Without this setting OnSuccess does not compare the versions at all.
            app.m_bCheckForUpdate = 1;
            CVELMOLoginDlg dialog(app);
            Fill(dialog, "a@b.c", "pw");
            PressLogin(newer, dialog);
            newer.Advance(CVELMOLoginDlg::kTickMs);
            newer.Advance(CVELMOLoginDlg::kTickMs);
        });
        QCOMPARE(newer.steps.updateOffers, 1);
        QCOMPARE(newer.steps.requiredOffers, 0);
    }

    void silentSignInIsBounded()
    {
        WindowsHarness h;
        // More unready answers than the wait has rounds, so it is the time limit that ends it and
        // not the script.
        h.service->ScriptHr("GetSignInResult", std::vector<int32_t>(200, kS_FALSE));
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            const int64_t start = h.clock.NowMs();
            QCOMPARE(dialog.SilentSignIn(), 4);
            // The wait itself is limited to 62 rounds of 1000 ms, 62000 ms; one more second is
            // allowed for the last round.
            QVERIFY(h.clock.NowMs() - start <= 63000);
            QCOMPARE(LastMessage(h.prompter), QString("Network timed out. Try again later."));
        });
        // A loss during the polls is noticed at once.
        WindowsHarness lost;
        lost.service->ScriptHr("GetSignInResult", {kS_FALSE, kObjectDisconnected});
        lost.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            QCOMPARE(dialog.SilentSignIn(), 3);
            // The second poll reports the loss and must be the last: a third would mean the wait
            // went on after it.
            QCOMPARE(lost.service->CallCount("GetSignInResult"), 2);
        });
    }

    void noticesAndTheirAddresses()
    {
        WindowsHarness h;
        h.InSignIn([&](CVELMOGUIApp& app) {
            app.m_strServerWebName = u"web.example";
            app.m_bProxyAddressWarning = 1;
            CComputerdeletedDlg& notice = CComputerdeletedDlg::Instance(app);
            notice.Prepare();
            QCOMPARE(notice.CurrentForm(), CComputerdeletedDlg::Form::ProxyWarning);
            // The proxy warning is still set, so both conditions hold and the order of preference
            // is what is tested.
            app.m_bNotActivatedNotice = 1; // the activation form wins
            notice.Prepare();
            QCOMPARE(notice.CurrentForm(), CComputerdeletedDlg::Form::NotActivated);
            // python3 -c "import base64; print(base64.b64encode(b'>>>?'))" gives Pj4+Pw==
            app.m_strNoticeUserName = u">>>?";
            notice.OnResendActivation();
            // The name was picked so that its Base64 has '+' and '=' in it. Both must be
            // percent-encoded, as a bare '+' in a query is commonly read as a blank.
            QCOMPARE(
                h.urls.opened.back(),
                std::u16string(u"https://web.example/login_customer.php?referrer=Pj4%2BPw%3D%3D"));
        });
        CComputerdeletedDlg::ReleaseInstance();
        // More used than the total shows nothing free, not a wrapped-around size.
        QCOMPARE(UpgradeSpaceText(u"You have <> left", 20, 10), QString("You have <0 bytes> left"));
        // Without a "<>" to fill, the size is put in front of the text as it is, with no blank
        // between them.
        QCOMPARE(UpgradeSpaceText(u"free: ", 0, 2048), QString("2 KBfree: "));
    }

    void escapeDoesNothingEnterSignsIn()
    {
        WindowsHarness h;
        h.service->ScriptHr("GetSignInResult", {kS_FALSE});
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            dialog.show();
            Fill(dialog, "a@b.c", "pw");
            // Sent to the password field and not to the dialog, since that is where the focus is
            // while typing; the dialog's filter must catch the key there as well.
            PressAsDisplay(dialog.PasswordEdit(), Qt::Key_Escape);
            QVERIFY(dialog.isVisible());
            QCOMPARE(h.service->CallCount("SignIn"), 0);
            PressAsDisplay(dialog.PasswordEdit(), Qt::Key_Return);
            // Enter goes through the default button and not through PressLogin, so the pending ask
            // has to be waited for here before its count can be read.
            SettleServiceCalls(app);
            QCOMPARE(h.service->CallCount("SignIn"), 1);
            QVERIFY(dialog.Polling());
            // The busy picture turns while the sign-in waits.
            auto* busy = dialog.findChild<CBusyPicture*>("1035");
            QVERIFY(busy != nullptr && busy->isVisible());
            const int first = busy->Frame();
            // Waits up to two real seconds for the picture to move on from the frame just read.
            QTRY_VERIFY_WITH_TIMEOUT(busy->Frame() != first, 2000);
        });
    }

    // One dialog is taken through the checks in order. Each OnApply gets past the entry corrected
    // before it and stops at the next, so the steps cannot be moved about.
    void proxyDialogAppliesAndRefuses()
    {
        WindowsHarness h;
        h.InSignIn([&](CVELMOGUIApp& app) {
            CProxySetting proxy(app);
            proxy.UseProxy()->setChecked(true);
            proxy.OnUseProxy();
            proxy.Address()->clear();
            proxy.OnApply();
            QCOMPARE(LastMessage(h.prompter), QString("Proxy should not be blank"));
            QCOMPARE(app.m_bProxyAddressWarning, 1);
            proxy.Address()->setText("proxy.example");
            // One above the highest port that is accepted.
            proxy.Port()->setText("65536");
            proxy.OnApply();
            QCOMPARE(LastMessage(h.prompter), QString("Enter a number between 0 and 65535"));
            proxy.Port()->setText("3128");
            proxy.LoginToProxy()->setChecked(true);
            proxy.OnLoginToProxy();
            proxy.User()->setText("u");
            proxy.OnApply();
            QCOMPARE(LastMessage(h.prompter), QString("Password should not be blank"));
            QCOMPARE(app.m_bProxyCredentialsWarning, 1);
            proxy.Password()->setText("a b"); // a blank inside a password is kept
            proxy.OnApply();
            // Rejected is also the value a QDialog has before it is closed, so it is the stored
            // settings below that show the values were applied.
            QCOMPARE(proxy.result(), int(QDialog::Rejected));
            QCOMPARE(h.service->advanced.ProxyAddress, std::u16string(u"proxy.example"));
            QCOMPARE(h.service->advanced.Password, std::u16string(u"a b"));
            // Unchecked: everything is stored empty.
            proxy.UseProxy()->setChecked(false);
            // The address and password were stored a moment ago, so finding them empty now shows
            // they were overwritten and not merely left unset.
            proxy.OnUseProxy();
            proxy.OnApply();
            QVERIFY(h.service->advanced.ProxyAddress.empty());
            QVERIFY(h.service->advanced.Password.empty());
        });
    }

    // The service stopped while the sign-in is polled: the dialog goes on answering and the
    // poll asks no more while its call waits; the countdown goes on once the answer is in.
    void aStoppedServiceDoesNotHoldThePoll()
    {
        WindowsHarness h;
        h.service->signInResult = Outcome(0, 0);
        h.service->ScriptHr("GetSignInResult", {kS_FALSE, kS_FALSE});
        h.InSignIn([&](CVELMOGUIApp& app) {
            CVELMOLoginDlg dialog(app);
            dialog.show();
            Fill(dialog, "a@b.c", "pw");
            PressLogin(h, dialog);
            // Stopped after the sign-in was taken, so it is the first poll that gets held up.
            h.service->Stop(8000);
            TickWatch ticks;
            // The scheduler is moved directly, because h.Advance would also wait for the answer
            // that is being held back here.
            h.scheduler.Advance(CVELMOLoginDlg::kTickMs);
            QTRY_COMPARE_WITH_TIMEOUT(h.service->CallCount("GetSignInResult"), 1, 5000);
            // Three ticks' worth of time with no new poll: the next timer is armed by the answer,
            // and there is none yet. The wait that follows runs the real event loop, so TickWatch
            // can measure whether it was held.
            h.scheduler.Advance(3 * CVELMOLoginDlg::kTickMs);
            QTest::qWait(300);
            QVERIFY2(ticks.LongestGapMs() < kHeldLoopBoundMs,
                     qPrintable(QString::number(ticks.LongestGapMs())));
            QCOMPARE(h.service->CallCount("GetSignInResult"), 1);
            // No timer is armed at this point; the pending call alone makes the dialog count as
            // polling.
            QVERIFY(dialog.Polling());

            h.service->Resume();
            // Brings in the held answer, which arms the next tick. The line after it lets that
            // tick fire and make the second poll.
            h.Advance(0);
            h.Advance(CVELMOLoginDlg::kTickMs);
            QCOMPARE(h.service->CallCount("GetSignInResult"), 2);
            QVERIFY(dialog.Polling());
        });
    }
};

QTEST_MAIN(LoginTest)
#include "login_test.moc"
