// How late the GUI thread answers while the sound server misbehaves. Run by
// bench/responsiveness.sh, which provides the server, a display and the
// settings (the tone's monitor recorded, Absolute levels so that the volume
// slider is enabled).
//
//   tonvista-responsiveness CONTROL
//
// The program on the PulseAudio device layer is built and shown as main()
// builds it (the same Application) and captures. A 10 ms timer on the GUI
// thread records its lateness (the interval between two ticks less 10 ms)
// while, one scenario after the other:
//   idle        nothing happens: the reference
//   a. stop     the server is stopped (SIGSTOP) for 5 s, then continued
//   a+          the same, while the user moves the volume slider a step and
//               back and opens the device list: what calls the server then
//   d. cycle    the null sink "second" is unloaded and loaded 20 times
//   e. volume   the volume slider is dragged down to its minimum and back
//   f. list     the device pop-up is shown and its list made anew 20 times,
//               as the program does when devices change
//   b. kill     the server is killed (SIGKILL)
//   c. restart  the server is started again; the row says whether and when
//               capture came back by itself
// What happens to the server is done by CONTROL (bench/server-control.sh
// with its runtime folder and server; the verb is appended) on a helper
// thread, so that the GUI thread does nothing but the program's own work and
// the user's actions: those go through the widgets and the controller's
// public actions only, whatever the device layer does underneath. Before
// each scenario but the restart, capture must run: Run is ticked, as a user
// would, when it has stopped.
//
// Prints one row a scenario: the worst lateness, its 99th percentile, the
// ticks and the waterfall lines painted in the scenario's time, and what was
// seen. Exits 0 when every worst lateness is at most 20 ms, 1 when one is
// not, 2 when the program never captured, 3 when a watchdog ended a run that
// froze (no tick for 30 s) or outlasted 10 minutes, after printing what it
// had.

#include "Application.h"
#include "PaintCounter.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace {

constexpr int tickMs = 10;
constexpr double goalMs = 20;
constexpr std::int64_t frozenLimitNs = 30'000'000'000;
constexpr std::int64_t runLimitNs = 600'000'000'000;
// Room for 160 s of ticks in each scenario; none lasts half as long.
constexpr std::size_t ticksPerRow = 1 << 14;
// A command on the server has this long before `timeout` ends it.
constexpr const char *commandBound = "timeout 60 ";

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One scenario's record. Threads: the GUI thread writes it; the watchdog
// reads it only to report a frozen run: the lateness up to `ticks` (stored
// with release after the value) and the note once `done` is set.
struct Row {
    explicit Row(const char *label) : label(label) {}
    const char *label;
    std::unique_ptr<float[]> lateness = std::make_unique<float[]>(ticksPerRow);
    std::atomic<std::size_t> ticks{0};
    std::atomic<long> lines{0};
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    char note[200] = "";
};

// Runs CONTROL's commands one at a time off the GUI thread and answers with
// the exit status as a queued call on the GUI thread. Threads: the GUI
// thread hands a command over and the helper thread takes it, both under
// `lock`, held only to move the string.
class ServerControl {
public:
    explicit ServerControl(std::string control) : control(std::move(control)) {}

    void run(const std::string &verb, QObject *context, std::function<void(int)> then)
    {
        {
            const std::lock_guard guard(lock);
            command = commandBound + control + " " + verb;
            answer = [context, then = std::move(then)](int status) {
                QMetaObject::invokeMethod(context, [then, status] { then(status); }, Qt::QueuedConnection);
            };
        }
        wake.notify_one();
    }

private:
    void loop()
    {
        for (;;) {
            std::string next;
            std::function<void(int)> reply;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [this] { return !command.empty(); });
                next.swap(command);
                reply.swap(answer);
            }
            const int status = std::system(next.c_str());
            reply(status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
    }

    const std::string control;
    std::mutex lock;
    std::condition_variable wake;
    std::string command;
    std::function<void(int)> answer;
    // Ends with the process: the probe leaves by _Exit.
    std::thread helper{[this] { loop(); }};
};

double percentile(std::vector<float> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t rank = std::size_t(std::ceil(p / 100 * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

class Probe : public QObject {
public:
    Probe(Application &program, std::string control) : program(program), server(std::move(control))
    {
        program.ui.waterFall->installEventFilter(&waterFallPaints);
        tick.setTimerType(Qt::PreciseTimer);
        connect(&tick, &QTimer::timeout, this, [this] { ticked(); });
    }

    void start()
    {
        startNs = nowNs();
        lastTickNs = startNs;
        tick.start(tickMs);
        std::thread([this] { watch(); }).detach();
        ensureCapture([this](bool capturing) {
            if (!capturing)
                fail("the program never captured");
            scenario(0);
        });
    }

private:
    enum RowIndex { idle, stop, stopActing, kill, restart, cycle, volume, list, rowCount };
    // The order the scenarios run in: those that need a live server first.
    static constexpr RowIndex order[] = {idle, stop, stopActing, cycle, volume, list, kill, restart};

    void ticked()
    {
        const std::int64_t t = nowNs();
        const std::int64_t previous = lastTickNs.exchange(t);
        Row *row = current.load(std::memory_order_relaxed);
        if (!row)
            return;
        const std::size_t i = row->ticks.load(std::memory_order_relaxed);
        if (i == ticksPerRow)
            return;
        row->lateness[i] = float(double(t - previous) / 1e6 - tickMs);
        row->ticks.store(i + 1, std::memory_order_release);
    }

    void scenario(std::size_t step)
    {
        if (step == std::size(order))
            finish(false);
        const auto next = [this, step] { scenario(step + 1); };
        switch (order[step]) {
        case idle:
            return measure(idle, true, [this, next] { after(3000, [this, next] { close(next); }); });
        case stop:
            return measure(stop, true, [this, next] { stopServer(false, next); });
        case stopActing:
            return measure(stopActing, true, [this, next] { stopServer(true, next); });
        case cycle:
            return measure(cycle, true, [this, next] {
                control("cycle 20", [this, next] { after(2000, [this, next] { close(next); }); });
            });
        case volume:
            return measure(volume, true, [this, next] {
                if (!program.ui.volume1->isEnabled())
                    note("the slider was disabled");
                drag(program.ui.volume1->maximum() - program.ui.volume1->minimum(), [this, next](std::size_t steps) {
                    note("%zu steps", steps);
                    after(2000, [this, next] { close(next); });
                });
            });
        case list:
            return measure(list, true, [this, next] {
                openList(20, [this, next] {
                    note("%d items", program.ui.audioDevicePopUp->count());
                    after(1000, [this, next] { close(next); });
                });
            });
        case kill:
            return measure(kill, true, [this, next] {
                control("kill", [this, next] {
                    const std::int64_t killed = nowNs();
                    waitFor([this] { return !program.ui.runSwitch->isChecked(); }, 4000,
                            [this, next, killed](bool unticked) {
                                note(unticked ? "Run unticked %.2f s after the kill" : "Run still ticked after %.0f s",
                                     double(nowNs() - killed) / 1e9);
                                after(untilMs(killed + 4'000'000'000), [this, next] { close(next); });
                            });
                });
            });
        case restart:
            return measure(restart, false, [this, next] {
                control("start", [this, next] {
                    const std::int64_t answered = nowNs();
                    const long before = waterFallPaints.paints;
                    waitFor([this, before] {
                        return program.ui.runSwitch->isChecked() && waterFallPaints.paints >= before + 2;
                    }, 8000, [this, next, answered](bool back) {
                        note(back ? "capture back by itself %.2f s after the server answered"
                                  : "capture not back by itself %.0f s after the server answered",
                             double(nowNs() - answered) / 1e9);
                        after(back ? 1000 : 0, [this, next] { close(next); });
                    });
                });
            });
        case rowCount:
            break;
        }
    }

    // Opens the row's window (with capture running first, when `capturing`)
    // and runs the scenario, which closes it.
    void measure(RowIndex index, bool capturing, const std::function<void()> &run)
    {
        const auto open = [this, index, run] {
            Row &row = rows[index];
            linesAtOpen = waterFallPaints.paints;
            row.started = true;
            std::fprintf(stderr, "tonvista-responsiveness: %s\n", row.label);
            current = &row;
            run();
        };
        if (!capturing)
            return open();
        ensureCapture([this, index, open](bool running) {
            if (!running)
                note(rows[index], "capture did not run at the start");
            open();
        });
    }

    void close(const std::function<void()> &next)
    {
        Row *row = current.exchange(nullptr);
        row->lines = waterFallPaints.paints - linesAtOpen;
        row->done.store(true, std::memory_order_release);
        next();
    }

    // The server stopped for 5 s, or for as long as the user's actions
    // meanwhile take when `userActs`: a small move of the volume slider and
    // a look at the device list, each 1 s after the other.
    void stopServer(bool userActs, const std::function<void()> &next)
    {
        control("stop", [this, userActs, next] {
            const std::int64_t stopped = nowNs();
            const auto resume = [this, stopped, next] {
                after(untilMs(stopped + 5'000'000'000), [this, stopped, next] {
                    note("stopped for %.1f s", double(nowNs() - stopped) / 1e9);
                    control("cont", [this, next] {
                        const long before = waterFallPaints.paints;
                        after(3000, [this, next, before] {
                            note("%ld lines painted in the 3 s after SIGCONT", waterFallPaints.paints - before);
                            close(next);
                        });
                    });
                });
            };
            if (!userActs)
                return resume();
            after(1000, [this, resume] {
                drag(1, [this, resume](std::size_t) { after(1000, [this, resume] { openList(1, resume); }); });
            });
        });
    }

    // The user's drag: the slider held, moved a step a mouse event (125 a
    // second) down by `reach` (to its minimum at most) and back, then let
    // go; `then` learns the steps.
    void drag(int reach, const std::function<void(std::size_t)> &then)
    {
        QSlider *slider = program.ui.volume1;
        std::vector<int> path;
        const int from = slider->value();
        const int low = std::max(slider->minimum(), from - reach);
        for (int v = from - 1; v >= low; --v)
            path.push_back(v);
        for (int v = low + 1; v <= from; ++v)
            path.push_back(v);
        slider->setSliderDown(true);
        auto *mouse = new QTimer(this);
        mouse->setTimerType(Qt::PreciseTimer);
        connect(mouse, &QTimer::timeout, this, [slider, mouse, path, then, step = std::size_t(0)]() mutable {
            if (step < path.size()) {
                slider->setSliderPosition(path[step++]);
                return;
            }
            mouse->stop();
            mouse->deleteLater();
            slider->setSliderDown(false);
            then(path.size());
        });
        mouse->start(8);
    }

    // The device pop-up shown, and its list made anew `refreshes` times,
    // 100 ms apart, while it is, the selection kept, as when devices come
    // and go; then closed.
    void openList(int refreshes, const std::function<void()> &then)
    {
        QComboBox *popup = program.ui.audioDevicePopUp;
        popup->showPopup();
        auto *refresh = new QTimer(this);
        connect(refresh, &QTimer::timeout, this, [this, popup, refresh, refreshes, then, times = 0]() mutable {
            if (times++ < refreshes) {
                program.controller->getAudioDeviceList(popup->currentIndex(),
                                                       program.controller->selectedDeviceName());
                return;
            }
            refresh->stop();
            refresh->deleteLater();
            popup->hidePopup();
            then();
        });
        refresh->start(100);
    }

    // Calls `then` once the waterfall paints again; when it does not within
    // 3 s, ticks Run as a user would if it is unticked, and waits 10 s more
    // (a null sink's monitor can take 2 s to send its first data).
    void ensureCapture(const std::function<void(bool)> &then)
    {
        const long before = waterFallPaints.paints;
        const auto painting = [this, before] { return waterFallPaints.paints >= before + 2; };
        waitFor(painting, 3000, [this, then, painting](bool running) {
            if (running)
                return then(true);
            if (!program.ui.runSwitch->isChecked())
                program.ui.runSwitch->click();
            waitFor(painting, 10000, then);
        });
    }

    void control(const char *verb, const std::function<void()> &then)
    {
        server.run(verb, this, [this, verb, then](int status) {
            if (status != 0)
                note("%s failed (%d)", verb, status);
            then();
        });
    }

    // Precise: a coarse timer may fire 5 % early.
    void after(int milliseconds, const std::function<void()> &then)
    {
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, this, then);
    }
    static int untilMs(std::int64_t ns)
    {
        return int(std::max<std::int64_t>(0, ns - nowNs()) / 1'000'000);
    }

    // Polls the condition every 20 ms, for timeoutMs at most.
    void waitFor(const std::function<bool()> &condition, int timeoutMs, const std::function<void(bool)> &then)
    {
        const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1'000'000;
        auto *poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [poll, condition, deadline, then] {
            const bool met = condition();
            if (!met && nowNs() < deadline)
                return;
            poll->stop();
            poll->deleteLater();
            then(met);
        });
        poll->start(20);
    }

    template <typename... Arguments>
    static void note(Row &row, const char *format, Arguments... arguments)
    {
        const std::size_t used = std::strlen(row.note);
        std::snprintf(row.note + used, sizeof row.note - used, "%s", used ? "; " : "");
        const std::size_t more = std::strlen(row.note);
        std::snprintf(row.note + more, sizeof row.note - more, format, arguments...);
    }
    template <typename... Arguments>
    void note(const char *format, Arguments... arguments)
    {
        note(*current.load(), format, arguments...);
    }

    // The watchdog's thread: ends a run whose GUI thread froze or that
    // takes far too long, with what was measured.
    void watch()
    {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::int64_t t = nowNs();
            if (t - lastTickNs.load() > frozenLimitNs || t - startNs > runLimitNs)
                finish(true);
        }
    }

    // Prints the table and ends the process; the first caller does, the
    // other waits for that end.
    [[noreturn]] void finish(bool watchdogEnded)
    {
        static std::mutex reporting;
        reporting.lock();
        const std::int64_t t = nowNs();
        std::printf("%-42s %9s %8s %6s %6s  %s\n", "scenario", "worst ms", "p99 ms", "ticks", "lines", "seen");
        std::string missed;
        for (Row &row : rows) {
            if (!row.started) {
                std::printf("%-42s %9s %8s %6s %6s  %s\n", row.label, "-", "-", "-", "-", "not run");
                continue;
            }
            const std::size_t ticks = row.ticks.load(std::memory_order_acquire);
            std::vector<float> lateness(row.lateness.get(), row.lateness.get() + ticks);
            double worst = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
            const bool done = row.done.load(std::memory_order_acquire);
            // The interval still open when the GUI thread froze is the
            // longest of all.
            if (!done && watchdogEnded)
                worst = std::max(worst, double(t - lastTickNs.load()) / 1e6 - tickMs);
            char lines[24] = "-";
            if (done)
                std::snprintf(lines, sizeof lines, "%ld", row.lines.load());
            std::printf("%-42s %9.1f %8.1f %6zu %6s  %s\n", row.label, worst, percentile(lateness, 99), ticks, lines,
                        done ? row.note : "the watchdog ended the run in this scenario");
            if (worst > goalMs) {
                char line[160];
                std::snprintf(line, sizeof line, "GOAL MISSED: %s: the worst lateness, %.1f ms, is above %.0f ms\n",
                              row.label, worst, goalMs);
                missed += line;
            }
        }
        std::fputs(missed.c_str(), stdout);
        int status = missed.empty() ? 0 : 1;
        if (watchdogEnded) {
            std::printf("the watchdog ended the run after %.0f s: %s\n", double(t - startNs) / 1e9,
                        t - lastTickNs.load() > frozenLimitNs ? "the GUI thread froze" : "it took too long");
            status = 3;
        } else if (status == 0) {
            std::printf("all goals met\n");
        }
        end(status);
    }

    [[noreturn]] static void fail(const char *what)
    {
        std::fprintf(stderr, "tonvista-responsiveness: %s\n", what);
        end(2);
    }

    // Ends as the program does on closing: no teardown racing the audio and
    // pass threads.
    [[noreturn]] static void end(int status)
    {
        std::fflush(nullptr);
        std::_Exit(status);
    }

    Application &program;
    ServerControl server;
    PaintCounter waterFallPaints;
    QTimer tick;
    std::int64_t startNs = 0;
    // Threads: the GUI thread's tick stores it, the watchdog reads it.
    std::atomic<std::int64_t> lastTickNs{0};
    // The row being measured. Threads: the GUI thread sets it, the watchdog
    // reads it.
    std::atomic<Row *> current{nullptr};
    long linesAtOpen = 0;
    Row rows[rowCount] = {
        Row("idle, capturing"),
        Row("a. server stopped 5 s (SIGSTOP, SIGCONT)"),
        Row("a+ the same, volume moved and list opened"),
        Row("b. server killed (SIGKILL)"),
        Row("c. server started again"),
        Row("d. source unloaded and loaded 20 times"),
        Row("e. volume slider dragged"),
        Row("f. device list opened and refreshed"),
    };
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tonvista-responsiveness CONTROL\n");
        return 2;
    }
    QApplication app(argc, argv);
    Application program;
    Probe probe(program, argv[1]);
    program.window.show();
    probe.start();
    return app.exec();
}
