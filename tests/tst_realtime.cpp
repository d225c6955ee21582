#include "BufferList.h"
#include "Harness.h"
#include "TestAccess.h"
#include "Skips.h"
#include "WatchedDevice.h"

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

// The I/O thread allocates nothing: the heap calls made while buffers pass
// through the device layer and ioCycleForDevice are counted, on the live
// PulseAudio layer (both tabs) and with buffers fed straight to the capture
// from a thread of our own.
//
// This executable replaces malloc and its relatives (over glibc's __libc_*
// entry points) and every operator new and delete. They count only while the
// calling thread is inside our I/O procedure, from entry to return of the
// layer's callback into the controller (AudioPath below). libpulse allocates
// on its main loop thread outside that span, for its own bookkeeping; that
// is not ours to count.
//
// The sanitizers bring allocators of their own, which these replacements
// would bypass: under them the replacements are left out and the tests skip.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TONVISTA_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TONVISTA_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

// Set only by AudioPath, on its own thread: constant-initialised, so that
// reading it from malloc never allocates.
thread_local bool onAudioPath = false;
std::atomic<long> allocations{0};
std::atomic<long> releases{0};

inline void noteAllocation()
{
    if (onAudioPath)
        allocations.fetch_add(1, std::memory_order_relaxed);
}

inline void noteRelease(void *p)
{
    if (p && onAudioPath)
        releases.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

#ifndef TONVISTA_SANITIZED_ALLOCATOR

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *__libc_memalign(std::size_t, std::size_t);
void *__libc_valloc(std::size_t);
void *__libc_pvalloc(std::size_t);

void *malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

void *realloc(void *p, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(p, size);
}

void free(void *p)
{
    noteRelease(p);
    __libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(std::size_t size)
{
    noteAllocation();
    return __libc_valloc(size);
}

void *pvalloc(std::size_t size)
{
    noteAllocation();
    return __libc_pvalloc(size);
}
} // extern "C"

// operator new and delete go through the counted malloc and free above, so
// each call is counted once, whatever the standard library does inside.
void *operator new(std::size_t size)
{
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return std::malloc(size ? size : 1); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return std::malloc(size ? size : 1); }
void *operator new(std::size_t size, std::align_val_t alignment)
{
    void *p = nullptr;
    if (posix_memalign(&p, std::max(std::size_t(alignment), sizeof(void *)), size ? size : 1) == 0)
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
    void *p = nullptr;
    return posix_memalign(&p, std::max(std::size_t(alignment), sizeof(void *)), size ? size : 1) == 0 ? p : nullptr;
}
void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &tag) noexcept
{
    return operator new(size, alignment, tag);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }

#endif // TONVISTA_SANITIZED_ALLOCATOR

namespace {

// The heap call a control case makes on purpose, and where.
enum class Deliberate { none, malloc, calloc, realloc, operatorNew, arrayNew, alignedNew, posixMemalign, vectorGrowth };

// Where the deliberate call escapes to, so that the compiler cannot drop an
// allocation whose result is never used.
void *volatile escaped = nullptr;

void allocateOnPurpose(Deliberate kind)
{
    switch (kind) {
    case Deliberate::none:
        return;
    case Deliberate::malloc:
        escaped = std::malloc(64);
        std::free(escaped);
        return;
    case Deliberate::calloc:
        escaped = std::calloc(8, 8);
        std::free(escaped);
        return;
    case Deliberate::realloc:
        escaped = std::realloc(nullptr, 64);
        std::free(escaped);
        return;
    case Deliberate::operatorNew: {
        int *p = new int(1);
        escaped = p;
        delete p;
        return;
    }
    case Deliberate::arrayNew: {
        int *p = new int[16];
        escaped = p;
        delete[] p;
        return;
    }
    case Deliberate::alignedNew: {
        struct alignas(64) Line {
            char bytes[64];
        };
        Line *p = new Line;
        escaped = p;
        delete p;
        return;
    }
    case Deliberate::posixMemalign: {
        void *p = nullptr;
        if (posix_memalign(&p, 64, 256) == 0)
            escaped = p;
        std::free(p);
        return;
    }
    case Deliberate::vectorGrowth: {
        std::vector<float> grown;
        grown.push_back(1);
        escaped = grown.data();
        return;
    }
    }
}

// What passed through the controller's capture, and what it set going,
// as seen from the I/O thread around each call.
struct PathCounts {
    std::atomic<std::uint64_t> buffers{0};
    std::atomic<std::uint64_t> passesWoken{0};  // fftRunning false before, true after
    // The two-channel buffer restarted: handed over on the Oscilloscope tab.
    std::atomic<std::uint64_t> scopeHandOffs{0};
};

// The span that is counted: one call into the controller's capture. The
// control cases allocate inside it (inside = true) or just after it.
struct AudioPath {
    fft *controller = nullptr;
    std::atomic<Deliberate> deliberate{Deliberate::none};
    std::atomic<bool> deliberateInside{true};
    PathCounts counts;

    std::int32_t run(const AudioBufferList *list)
    {
        const bool wasRunning = controller->fftRunning.load();
        const unsigned scopeBefore = TestAccess::scopeCount(*controller);
        const Deliberate kind = deliberate.exchange(Deliberate::none);
        const bool inside = deliberateInside.load();

        onAudioPath = true;
        const std::int32_t result = controller->ioCycleForDevice(list);
        if (inside)
            allocateOnPurpose(kind);
        onAudioPath = false;

        if (!inside)
            allocateOnPurpose(kind);
        if (!wasRunning && controller->fftRunning.load())
            ++counts.passesWoken;
        if (TestAccess::scopeCount(*controller) < scopeBefore)
            ++counts.scopeHandOffs;
        ++counts.buffers;
        return result;
    }
};

// The watched layer that runs the controller's capture inside the counted
// span.
class CountedDevice : public WatchedDevice {
public:
    AudioPath path;

private:
    std::int32_t handOn(const AudioBufferList *list, void *) override { return path.run(list); }
};

// Buffers of interleaved frames made before the feeding thread starts: a
// slow ramp per channel, different in each, inside -1..1.
std::vector<float> rampBuffers(int buffers, int frames, unsigned channels)
{
    std::vector<float> samples(std::size_t(buffers) * std::size_t(frames) * channels);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(double(i % 20000) / 20000.0) * (i % channels == 0 ? 1.0f : -0.5f);
    return samples;
}

const QString waterFallTab = "WaterFall";
const QString oscilloscopeTab = "Oscilloscope";

int tabIndex(const Harness &h, const QString &title)
{
    for (int i = 0; i < h.ui.tabV->count(); ++i)
        if (h.ui.tabV->tabText(i) == title)
            return i;
    return -1;
}

// Whether the oscilloscope has drawn a block that the capture handed over.
// Not whether traces are on screen now: a repaint that finds no new block
// (the last one taken by the paint of an earlier request) clears them.
bool drewTraces(Harness &h)
{
    return !h.ui.oScopeView->exportBlock().empty();
}

} // namespace

class tst_realtime : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void controlCasesAreCounted_data();
    void controlCasesAreCounted();
    void directFeedAllocatesNothing_data();
    void directFeedAllocatesNothing();
    void liveControlCaseIsCounted();
    void liveStreamAllocatesNothing_data();
    void liveStreamAllocatesNothing();

private:
    TemporarySettings settings;
};

void tst_realtime::initTestCase()
{
#ifdef TONVISTA_SANITIZED_ALLOCATOR
    QSKIP("the sanitizer's allocator replaces malloc; the counting replacements are left out");
#endif
}

void tst_realtime::init()
{
    settings.clear();
    allocations = 0;
    releases = 0;
}

void tst_realtime::controlCasesAreCounted_data()
{
    QTest::addColumn<Deliberate>("kind");
    QTest::addColumn<bool>("inside");

    QTest::newRow("malloc inside") << Deliberate::malloc << true;
    QTest::newRow("calloc inside") << Deliberate::calloc << true;
    QTest::newRow("realloc inside") << Deliberate::realloc << true;
    QTest::newRow("new inside") << Deliberate::operatorNew << true;
    QTest::newRow("new[] inside") << Deliberate::arrayNew << true;
    QTest::newRow("aligned new inside") << Deliberate::alignedNew << true;
    QTest::newRow("posix_memalign inside") << Deliberate::posixMemalign << true;
    QTest::newRow("vector growth inside") << Deliberate::vectorGrowth << true;
    QTest::newRow("malloc after the span") << Deliberate::malloc << false;
    QTest::newRow("new after the span") << Deliberate::operatorNew << false;
}

// The counter sees a heap call made on purpose inside the span, on the
// feeding thread, and only there: not after the span, nor on this thread.
void tst_realtime::controlCasesAreCounted()
{
    QFETCH(Deliberate, kind);
    QFETCH(bool, inside);
    Harness h;
    h.start();
    AudioPath path;
    path.controller = h.controller.get();
    const std::vector<float> samples = rampBuffers(1, 441, 2);
    const AudioBufferList list = bufferList(samples.data(), samples.size(), 2);

    path.deliberate = kind;
    path.deliberateInside = inside;
    std::thread feeder([&] { path.run(&list); });
    allocateOnPurpose(kind);
    feeder.join();
    QCOMPARE(path.counts.buffers.load(), 1u);
    if (inside) {
        QVERIFY(allocations.load() >= 1);
        QVERIFY(releases.load() >= 1);
    } else {
        QCOMPARE(allocations.load(), 0);
        QCOMPARE(releases.load(), 0);
    }
    QVERIFY(h.waitForPass());
}

void tst_realtime::directFeedAllocatesNothing_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<unsigned>("channels");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("fftChannel");

    QTest::newRow("WaterFall, stereo, 441 frames") << waterFallTab << 2u << 441 << 0;
    QTest::newRow("WaterFall, stereo, second channel") << waterFallTab << 2u << 441 << 1;
    QTest::newRow("WaterFall, mono, 441 frames") << waterFallTab << 1u << 441 << 0;
    QTest::newRow("WaterFall, 3 channels, 1000 frames") << waterFallTab << 3u << 1000 << 1;
    // Longer than an analysis buffer: the block and the scope hand-off end
    // inside one call.
    QTest::newRow("WaterFall, stereo, 50000 frames") << waterFallTab << 2u << 50000 << 0;
    QTest::newRow("Oscilloscope, stereo, 441 frames") << oscilloscopeTab << 2u << 441 << 0;
    QTest::newRow("Oscilloscope, mono, 441 frames") << oscilloscopeTab << 1u << 441 << 0;
    QTest::newRow("Oscilloscope, stereo, 50000 frames") << oscilloscopeTab << 2u << 50000 << 0;
}

// 1000 buffers fed to ioCycleForDevice from a thread of our own: each pass
// is let finish before the next buffer, so that every block wakes one.
void tst_realtime::directFeedAllocatesNothing()
{
    QFETCH(QString, tab);
    QFETCH(unsigned, channels);
    QFETCH(int, frames);
    QFETCH(int, fftChannel);
    constexpr int buffers = 1000;
    Harness h;
    h.start();
    const int index = tabIndex(h, tab);
    QVERIFY(index >= 0);
    h.ui.tabV->setCurrentIndex(index);
    h.ui.fftChann->setCurrentIndex(fftChannel);
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000));
    const bool scope = tab == oscilloscopeTab;
    QCOMPARE(h.controller->oscilloscopeShown.load(), scope);
    QCOMPARE(h.controller->waterFallShown.load(), !scope);

    // A few buffers at a time, so that the views' repaints run in between.
    constexpr int distinctBuffers = 7;
    const std::vector<float> samples = rampBuffers(distinctBuffers, frames, channels);
    std::vector<AudioBufferList> lists;
    const std::size_t floats = std::size_t(frames) * channels;
    for (int b = 0; b < distinctBuffers; ++b)
        lists.push_back(bufferList(samples.data() + b * floats, floats, channels));
    AudioPath path;
    path.controller = h.controller.get();
    std::atomic<bool> passStuck{false};
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int b = 0; b < buffers && !passStuck; ++b) {
            // The pass of the block before ends first; the deadline only
            // keeps a pass that never ends from hanging the run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (path.controller->fftRunning.load() && !passStuck) {
                passStuck = std::chrono::steady_clock::now() > deadline;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            path.run(&lists[b % distinctBuffers]);
        }
        done = true;
    });
    // The views repaint meanwhile, as the hand-offs ask; the feeder ends by
    // itself.
    while (!done)
        QCoreApplication::processEvents();
    feeder.join();
    QVERIFY(h.waitForPass());

    QVERIFY(!passStuck);
    QCOMPARE(path.counts.buffers.load(), std::uint64_t(buffers));
    QCOMPARE(allocations.load(), 0);
    QCOMPARE(releases.load(), 0);
    if (scope) {
        QVERIFY(path.counts.scopeHandOffs.load() > 0);
        // The repaint asked for by the last hand-off may still be on its way.
        QTRY_VERIFY_WITH_TIMEOUT(drewTraces(h), 30000);
        QCOMPARE(path.counts.passesWoken.load(), 0u);
    } else {
        QVERIFY(path.counts.passesWoken.load() > 0);
    }
}

// On the live layer, a deliberate allocation inside the span is seen on the
// main loop's thread.
void tst_realtime::liveControlCaseIsCounted()
{
    SKIP_WITHOUT_SERVER();
    CountedDevice device;
    {
        Harness h(&device);
        device.path.controller = h.controller.get();
        h.start();
        const int source = h.ui.audioDevicePopUp->findText("Monitor of Tone");
        QVERIFY(source >= 0);
        h.ui.audioDevicePopUp->setCurrentIndex(source);
        h.controller->configInput(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(device.path.counts.buffers > 0, 30000);
        QCOMPARE(allocations.load(), 0);
        device.path.deliberate = Deliberate::operatorNew;
        QTRY_VERIFY_WITH_TIMEOUT(device.path.deliberate == Deliberate::none, 30000);
        device.stop(0);
        QVERIFY(allocations.load() >= 1);
    }
}

void tst_realtime::liveStreamAllocatesNothing_data()
{
    QTest::addColumn<QString>("tab");
    QTest::newRow("WaterFall") << waterFallTab;
    QTest::newRow("Oscilloscope") << oscilloscopeTab;
}

// 1000 buffers of the live tone through PulseAudioDevice and the capture,
// with the views drawing what the capture hands over.
void tst_realtime::liveStreamAllocatesNothing()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, tab);
    constexpr std::uint64_t buffers = 1000;
    CountedDevice device;
    {
        Harness h(&device);
        device.path.controller = h.controller.get();
        h.start();
        const int index = tabIndex(h, tab);
        QVERIFY(index >= 0);
        h.ui.tabV->setCurrentIndex(index);
        h.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&h.window, 30000));
        const int source = h.ui.audioDevicePopUp->findText("Monitor of Tone");
        QVERIFY(source >= 0);
        h.ui.audioDevicePopUp->setCurrentIndex(source);
        h.controller->configInput(nullptr);
        QVERIFY(h.controller->isRunning);
        // The start-up's stream ran on the first tab until the switch (and
        // configInput restarted it): only what came since counts.
        const std::uint64_t passesBefore = device.path.counts.passesWoken;

        // About 100 buffers a second; the bound only keeps a dead stream
        // from hanging the test.
        QTRY_VERIFY2_WITH_TIMEOUT(device.path.counts.buffers >= buffers,
                                  qPrintable(QString("%1 buffers arrived").arg(device.path.counts.buffers.load())),
                                  120000);
        if (tab == oscilloscopeTab)
            QTRY_VERIFY_WITH_TIMEOUT(drewTraces(h), 30000);
        device.stop(0);
        QVERIFY(h.waitForPass());

        QCOMPARE(allocations.load(), 0);
        QCOMPARE(releases.load(), 0);
        if (tab == oscilloscopeTab) {
            QVERIFY(device.path.counts.scopeHandOffs.load() > 0);
            QCOMPARE(device.path.counts.passesWoken.load(), passesBefore);
        } else {
            QVERIFY(device.path.counts.passesWoken.load() > passesBefore);
        }
    }
}

QTEST_MAIN(tst_realtime)
#include "tst_realtime.moc"
