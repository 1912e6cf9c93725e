// One running copy per user: a second copy brings the first forward, a copy that is still
// starting is waited for once, and what a killed copy leaves behind is no obstacle.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include "desktop/shell/fake_seams.h"
#include "desktop/shell/single_instance.h"

using namespace velmo::desktop;

namespace
{

QString ReadLine(QProcess& process)
{
    for (int i = 0; i < 100 && !process.canReadLine(); ++i)
        process.waitForReadyRead(100);
    return QString::fromUtf8(process.readLine()).trimmed();
}

// A scheduler whose sleep runs a step, as the other copy would meanwhile.
class StepScheduler : public FakeScheduler
{
  public:
    using FakeScheduler::FakeScheduler;
    std::function<void()> duringSleep;
    void Sleep(int ms) override
    {
        FakeScheduler::Sleep(ms);
        if (duringSleep)
            duringSleep();
    }
};

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

  private slots:
    void secondCopyActivatesTheFirst()
    {
        QTemporaryDir dir;
        QProcess first;
        first.start(VELMO_INSTANCE_PROBE, {dir.path(), "hold"});
        QVERIFY(first.waitForStarted());
        QCOMPARE(ReadLine(first), QString("first"));

        // A second copy, as a process: it asks the first and ends quietly.
        QProcess second;
        second.start(VELMO_INSTANCE_PROBE, {dir.path(), "start"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()).trimmed(),
                 QString("activated-other"));
        QCOMPARE(ReadLine(first), QString("activate"));

        // The close requests travel the same way.
        SingleInstance here(dir.path().toStdString());
        QVERIFY(here.Send("close 2"));
        QCOMPARE(ReadLine(first), QString("close 2"));
        QVERIFY(!here.Send("something else"));

        first.closeWriteChannel();
        QVERIFY(first.waitForFinished(10000));
    }

    void killedCopyLeavesNoObstacle()
    {
        QTemporaryDir dir;
        QProcess first;
        first.start(VELMO_INSTANCE_PROBE, {dir.path(), "hold"});
        QVERIFY(first.waitForStarted());
        QCOMPARE(ReadLine(first), QString("first"));
        first.kill();
        QVERIFY(first.waitForFinished(10000));
        QVERIFY(QFile::exists(dir.path() + "/velmo-gui.socket"));

        FakeClock clock;
        FakeScheduler scheduler(clock);
        SingleInstance here(dir.path().toStdString());
        QCOMPARE(here.Acquire(scheduler), SingleInstance::Outcome::First);
        QVERIFY(scheduler.sleeps.empty());
        // And this copy now answers the next one.
        QProcess third;
        third.start(VELMO_INSTANCE_PROBE, {dir.path(), "start"});
        QVERIFY(third.waitForStarted());
        QSignalSpy activations(&here, &SingleInstance::activateRequested);
        QVERIFY(activations.wait(10000));
        QVERIFY(third.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(third.readAllStandardOutput()).trimmed(),
                 QString("activated-other"));
    }

    void copyStillStartingIsLookedAtOnceMore()
    {
        QTemporaryDir dir;
        const std::string lock = dir.path().toStdString() + "/velmo-gui.lock";
        int other = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        QVERIFY(other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0); // holds it, no socket yet

        FakeClock clock;
        StepScheduler scheduler(clock);
        {
            SingleInstance here(dir.path().toStdString());
            QCOMPARE(here.Acquire(scheduler), SingleInstance::Outcome::OtherStarting);
            QCOMPARE(scheduler.sleeps, std::vector<int>{1000});
        }
        // The other copy goes away meanwhile: this one starts.
        scheduler.duringSleep = [&] { close(other); };
        SingleInstance here(dir.path().toStdString());
        QCOMPARE(here.Acquire(scheduler), SingleInstance::Outcome::First);
        QCOMPARE(scheduler.sleeps.size(), size_t(2));
    }

    void otherUsersCopyIsFoundInProc()
    {
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        QVERIFY(!OtherUserRunsProcess(name, getuid()));
        QVERIFY(OtherUserRunsProcess(name, getuid() + 1));
        QVERIFY(!OtherUserRunsProcess("no-such-program", getuid() + 1));
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
