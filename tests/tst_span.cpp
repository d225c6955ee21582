#include "DecimalCommaLocale.h"
#include "Harness.h"
#include "SavedSettings.h"

#include "specView.h"
#include "waterFallView.h"
#include "TestAccess.h"

#include <QSettings>
#include <QtTest>

// The span control and the offset slider turn into the block size, the bin
// width, the offset of both spectrum views, the slider's range and the scale
// labels; a span change keeps the marker on its frequency.
class tst_span : public QObject {
    Q_OBJECT
private slots:
    void spanTable_data();
    void spanTable();
    void spanLabels_data();
    void spanLabels();
    void wideView_data();
    void wideView();
    void markerRecentring_data();
    void markerRecentring();
    void otherSendersKeepMarker_data();
    void otherSendersKeepMarker();
    void resizeKeepsOffsetInRange();
    void offsetReachesBothViews();
    void fragmentFollowsBlock_data();
    void fragmentFollowsBlock();
    void spanAndOffsetChangesSave_data();
    void spanAndOffsetChangesSave();
};

namespace {

// A started controller whose spectrum view is `width` columns wide, with a
// settings store of its own so that no earlier test's span is restored.
struct SpanRig {
    explicit SpanRig(int width = 1000)
    {
        h.ui.sView->setFixedWidth(width);
        h.start();
    }
    // As the user moves the span control: the control itself is the sender.
    void selectSpan(int span)
    {
        if (h.ui.bandWidth->value() == span)
            h.controller->specOffSet(h.ui.bandWidth);
        else
            h.ui.bandWidth->setValue(span);
    }
    int offset() const { return h.controller->spectrumOffSet; }
    int column() const { return h.ui.sView->setMarkerFreq(); }

    TemporarySettings settings;
    Harness h;
};

} // namespace

void tst_span::spanTable_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("offOne");
    QTest::addColumn<int>("offTwo");
    QTest::addColumn<int>("sampleSize");
    QTest::addColumn<int>("binWidth");

    QTest::newRow("W 500, span 1") << 500 << 1 << 21500 << 250 << 21750 << 4410 << 1;
    QTest::newRow("W 500, span 2") << 500 << 2 << 10525 << 500 << 21550 << 4410 << 2;
    QTest::newRow("W 500, span 3") << 500 << 3 << 3910 << 1250 << 20800 << 4410 << 5;
    QTest::newRow("W 500, span 4") << 500 << 4 << 1705 << 2500 << 19550 << 4410 << 10;
    QTest::newRow("W 500, span 5") << 500 << 5 << 602 << 5000 << 17040 << 2205 << 20;
    QTest::newRow("W 500, span 6") << 500 << 6 << 50 << 10000 << 12000 << 1102 << 40;
    // An odd width: the middle column is floor(W/2).
    QTest::newRow("W 499, span 1") << 499 << 1 << 21501 << 249 << 21750 << 4410 << 1;
    QTest::newRow("W 499, span 4") << 499 << 4 << 1706 << 2490 << 19550 << 4410 << 10;
    QTest::newRow("W 499, span 6") << 499 << 6 << 50 << 9960 << 11960 << 1102 << 40;
    QTest::newRow("W 1000, span 4") << 1000 << 4 << 1205 << 5000 << 17050 << 4410 << 10;
    QTest::newRow("W 1000, span 5") << 1000 << 5 << 102 << 10000 << 12040 << 2205 << 20;
    QTest::newRow("W 1000, span 6") << 1000 << 6 << 50 << 20000 << 22000 << 1102 << 40;
}

void tst_span::spanTable()
{
    QFETCH(int, width);
    QFETCH(int, span);
    QFETCH(int, maximum);
    QFETCH(int, offOne);
    QFETCH(int, offTwo);
    QFETCH(int, sampleSize);
    QFETCH(int, binWidth);

    SpanRig rig(width);
    rig.selectSpan(span);
    auto check = [&] {
        QCOMPARE(rig.h.ui.offS->maximum(), maximum);
        QCOMPARE(rig.h.ui.offOne->text(), QString::number(offOne));
        QCOMPARE(rig.h.ui.offTwo->text(), QString::number(offTwo));
        QCOMPARE(rig.h.controller->sampleSize.load(), sampleSize);
        QCOMPARE(rig.h.controller->bandwidthValue.load(), span);
        QCOMPARE(rig.h.controller->realRate, binWidth);
    };
    check();
    if (QTest::currentTestFailed())
        return;
    // The label refresh recomputes the same figures without a sender.
    rig.h.controller->bwAdjust();
    check();
}

void tst_span::spanLabels_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<bool>("decimalComma");
    QTest::newRow("W 500") << 500 << QStringList{"0.5", "1.0", "2.5", "5.0", "10.0", "20.0"} << false;
    QTest::newRow("W 499") << 499 << QStringList{"0.5", "1.0", "2.5", "5.0", "10.0", "20.0"} << false;
    QTest::newRow("W 1000") << 1000 << QStringList{"1.0", "2.0", "5.0", "10.0", "20.0", "40.0"} << false;
    // Rounded to one decimal, not truncated.
    QTest::newRow("W 333") << 333 << QStringList{"0.3", "0.7", "1.7", "3.3", "6.7", "13.3"} << false;
    QTest::newRow("W 1200") << 1200 << QStringList{"1.2", "2.4", "6.0", "12.0", "24.0", "48.0"} << false;
    // Exact halves round as C's printf rounds them, the binary value to even:
    // 0.25 and 1.25 give "0.2" and "1.2", 6.25 gives "6.2".
    const QStringList w250{"0.2", "0.5", "1.2", "2.5", "5.0", "10.0"};
    QTest::newRow("W 250") << 250 << w250 << false;
    QTest::newRow("W 250, German locale") << 250 << w250 << true;
    QTest::newRow("W 1250") << 1250 << QStringList{"1.2", "2.5", "6.2", "12.5", "25.0", "50.0"} << false;
}

void tst_span::spanLabels()
{
    QFETCH(int, width);
    QFETCH(QStringList, labels);
    QFETCH(bool, decimalComma);
    const DecimalCommaLocale german(decimalComma);
    if (german.missing())
        QSKIP(DecimalCommaLocale::unavailable);
    SpanRig rig(width);
    rig.h.controller->bwAdjust();
    const QLabel *bw[] = {rig.h.ui.bw1, rig.h.ui.bw2, rig.h.ui.bw3,
                          rig.h.ui.bw4, rig.h.ui.bw5, rig.h.ui.bw6};
    for (int i = 0; i < 6; ++i)
        QCOMPARE(bw[i]->text(), labels[i]);
}

void tst_span::wideView_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("firstSpan");
    QTest::addColumn<int>("firstOffset");
    QTest::addColumn<int>("span");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("offOne");
    QTest::addColumn<int>("offTwo");

    // 1102 - 1200 would be a negative maximum.
    QTest::newRow("W 1200 at span 5") << 1200 << 4 << 600 << 5 << 0 << 0 << 12000 << 12000;
    QTest::newRow("W 2300 at span 4") << 2300 << 3 << 1000 << 4 << 0 << 0 << 11500 << 11500;
    // Span 6 keeps 50 whatever the width.
    QTest::newRow("W 1200 at span 6") << 1200 << 4 << 600 << 6 << 50 << 50 << 24000 << 26000;
}

void tst_span::wideView()
{
    QFETCH(int, width);
    QFETCH(int, firstSpan);
    QFETCH(int, firstOffset);
    QFETCH(int, span);
    QFETCH(int, maximum);
    QFETCH(int, offset);
    QFETCH(int, offOne);
    QFETCH(int, offTwo);

    SpanRig rig(width);
    rig.selectSpan(firstSpan);
    rig.h.ui.offS->setValue(firstOffset);
    QCOMPARE(rig.offset(), firstOffset);

    rig.selectSpan(span);
    QCOMPARE(rig.h.ui.offS->maximum(), maximum);
    QCOMPARE(rig.h.ui.offS->minimum(), 0);
    QCOMPARE(rig.h.ui.offS->value(), offset);
    QCOMPARE(rig.offset(), offset);
    QCOMPARE(rig.h.ui.sView->specOffSet, offset);
    QCOMPARE(rig.h.ui.waterFall->spectrumOffSet, offset);
    QCOMPARE(rig.h.ui.offOne->text(), QString::number(offOne));
    QCOMPARE(rig.h.ui.offTwo->text(), QString::number(offTwo));
}

void tst_span::markerRecentring_data()
{
    QTest::addColumn<int>("fromSpan");
    QTest::addColumn<int>("fromColumn");
    QTest::addColumn<int>("fromOffset");
    QTest::addColumn<bool>("markerOn");
    QTest::addColumn<int>("toSpan");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("column");

    // 13000 Hz: bin 6500 at 2 Hz, so the view starts 250 bins below it.
    QTest::newRow("on, 4 to 2") << 4 << 300 << 1000 << true << 2 << 6250 << 250;
    // 13000 Hz at 40 Hz is bin 325: offset 75 asked, the slider holds 50.
    QTest::newRow("on, 2 to 6, slider holds 50") << 2 << 250 << 6250 << true << 6 << 50 << 250;
    // 1000 Hz is bin 200 at 5 Hz: no offset needed, the marker moves instead.
    QTest::newRow("on, 4 to 3, low marker") << 4 << 100 << 0 << true << 3 << 0 << 200;
    QTest::newRow("on, bin exactly 250") << 2 << 0 << 125 << true << 1 << 0 << 250;
    QTest::newRow("on, bin 252") << 2 << 0 << 126 << true << 1 << 2 << 250;
    // 3330 Hz / 40 Hz = 83.25: the bin is truncated.
    QTest::newRow("on, 4 to 6, truncating") << 4 << 333 << 0 << true << 6 << 0 << 83;
    QTest::newRow("on, 6 to 1") << 6 << 300 << 50 << true << 1 << 13750 << 250;
    QTest::newRow("off, 4 to 2") << 4 << 300 << 1000 << false << 2 << 1000 << 300;
    QTest::newRow("off, 4 to 3, low marker") << 4 << 100 << 0 << false << 3 << 0 << 100;
}

void tst_span::markerRecentring()
{
    QFETCH(int, fromSpan);
    QFETCH(int, fromColumn);
    QFETCH(int, fromOffset);
    QFETCH(bool, markerOn);
    QFETCH(int, toSpan);
    QFETCH(int, offset);
    QFETCH(int, column);

    SpanRig rig;
    rig.selectSpan(fromSpan);
    rig.h.ui.offS->setValue(fromOffset);
    QCOMPARE(rig.offset(), fromOffset);
    rig.h.controller->zommMarker(fromColumn);
    if (markerOn)
        rig.h.ui.markerOut->click();
    QCOMPARE(rig.h.ui.markerOut->isChecked(), markerOn);

    rig.selectSpan(toSpan);
    QCOMPARE(rig.h.ui.offS->value(), offset);
    QCOMPARE(rig.offset(), offset);
    QCOMPARE(rig.column(), column);
    QCOMPARE(rig.h.ui.sView->specOffSet, offset);
    QCOMPARE(rig.h.ui.waterFall->spectrumOffSet, offset);
}

namespace {
enum class Sender { offsetSlider, windowResize, labelRefresh, none };
}
Q_DECLARE_METATYPE(Sender)

void tst_span::otherSendersKeepMarker_data()
{
    QTest::addColumn<Sender>("sender");
    QTest::addColumn<int>("offset");
    // Re-centring from any of these would give offset 1050 and column 250.
    QTest::newRow("offset slider") << Sender::offsetSlider << 1100;
    QTest::newRow("window resize") << Sender::windowResize << 1000;
    QTest::newRow("label refresh") << Sender::labelRefresh << 1000;
    QTest::newRow("no sender") << Sender::none << 1000;
}

void tst_span::otherSendersKeepMarker()
{
    QFETCH(Sender, sender);
    QFETCH(int, offset);

    SpanRig rig;
    rig.selectSpan(4);
    rig.h.ui.offS->setValue(1000);
    rig.h.controller->zommMarker(300);
    rig.h.ui.markerOut->click();
    QVERIFY(rig.h.ui.markerOut->isChecked());

    switch (sender) {
    case Sender::offsetSlider:
        rig.h.ui.offS->setValue(1100);
        break;
    case Sender::windowResize:
        rig.h.controller->windowDidResize();
        break;
    case Sender::labelRefresh:
        rig.h.controller->bwAdjust();
        break;
    case Sender::none:
        rig.h.controller->specOffSet(nullptr);
        break;
    }
    QCOMPARE(rig.offset(), offset);
    QCOMPARE(rig.column(), 300);
}

void tst_span::resizeKeepsOffsetInRange()
{
    SpanRig rig(500);
    rig.selectSpan(4);
    rig.h.ui.offS->setValue(1700);
    QCOMPARE(rig.offset(), 1700);

    // Wider: the maximum drops below the offset, which follows it down.
    rig.h.ui.sView->setFixedWidth(1000);
    rig.h.controller->windowDidResize();
    QCOMPARE(rig.h.ui.offS->maximum(), 1205);
    QCOMPARE(rig.h.ui.offS->value(), 1205);
    QCOMPARE(rig.offset(), 1205);
    QCOMPARE(rig.h.ui.sView->specOffSet, 1205);
    QCOMPARE(rig.h.ui.waterFall->spectrumOffSet, 1205);
    QCOMPARE(rig.h.ui.bw4->text(), QString("10.0"));
    QCOMPARE(rig.h.ui.offOne->text(), QString("5000"));
    QCOMPARE(rig.h.ui.offTwo->text(), QString("17050"));

    // Narrower again: the range grows, the offset stays where it is.
    rig.h.ui.sView->setFixedWidth(500);
    rig.h.controller->windowDidResize();
    QCOMPARE(rig.h.ui.offS->maximum(), 1705);
    QCOMPARE(rig.offset(), 1205);
    QCOMPARE(rig.h.ui.bw4->text(), QString("5.0"));
}

void tst_span::offsetReachesBothViews()
{
    SpanRig rig;
    rig.selectSpan(4);
    rig.h.ui.offS->setValue(700);
    QCOMPARE(rig.offset(), 700);
    QCOMPARE(rig.h.ui.sView->specOffSet, 700);
    QCOMPARE(rig.h.ui.waterFall->spectrumOffSet, 700);

    // A span with a smaller range clamps the offset, and the views get the
    // clamped value, not the old one.
    rig.h.ui.offS->setValue(1200);
    rig.selectSpan(5);
    QCOMPARE(rig.h.ui.offS->maximum(), 102);
    QCOMPARE(rig.offset(), 102);
    QCOMPARE(rig.h.ui.sView->specOffSet, 102);
    QCOMPARE(rig.h.ui.waterFall->spectrumOffSet, 102);
}

void tst_span::fragmentFollowsBlock_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("fragment"); // 0: none asked
    QTest::addColumn<int>("block");    // frames the capture takes for a block at `to`
    QTest::newRow("3 to 1, same block") << 3 << 1 << 0 << 4410;
    QTest::newRow("3 to 4, same block") << 3 << 4 << 0 << 4410;
    QTest::newRow("3 to 5") << 3 << 5 << 2205 << 2205;
    QTest::newRow("3 to 6") << 3 << 6 << 1323 << 1323;
    QTest::newRow("5 to 6") << 5 << 6 << 1323 << 1323;
    QTest::newRow("6 to 2") << 6 << 2 << 4410 << 4410;
    QTest::newRow("6 to 5") << 6 << 5 << 2205 << 2205;
    QTest::newRow("6 again") << 6 << 6 << 0 << 1323;
}

// While the input runs, a span with another block length asks the device for
// fragments of the new block, once; and the block really is that long: the
// buffer before its last leaves the block open, the last one ends it.
void tst_span::fragmentFollowsBlock()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, fragment);
    QFETCH(int, block);
    SpanRig rig;
    QVERIFY(rig.h.controller->isRunning);
    rig.selectSpan(from);
    rig.h.fakeDevices.calls.clear();
    rig.selectSpan(to);
    rig.h.ui.offS->setValue(rig.h.ui.offS->maximum() / 2);
    QCOMPARE(rig.h.fakeDevices.calls, fragment ? QStringList{QString("fragment %1").arg(fragment)} : QStringList{});
    QCOMPARE(int(rig.h.controller->blockFrames()), block);

    // Stops the pass from starting, so that the count alone is watched.
    rig.h.controller->pausedOn = true;
    TestAccess::count(*rig.h.controller) = 0;
    const int buffers = block / int(fft::bufferFrames);
    rig.h.feedBuffers(buffers - 1, int(fft::bufferFrames), 2, [](long long, unsigned) { return 0.0f; });
    QCOMPARE(int(TestAccess::count(*rig.h.controller)), block - int(fft::bufferFrames));
    rig.h.feedBuffers(1, int(fft::bufferFrames), 2, [](long long, unsigned) { return 0.0f; });
    QCOMPARE(int(TestAccess::count(*rig.h.controller)), 0);
}

void tst_span::spanAndOffsetChangesSave_data()
{
    QTest::addColumn<bool>("spanChange");
    QTest::newRow("span change") << true;
    QTest::newRow("offset change") << false;
}

void tst_span::spanAndOffsetChangesSave()
{
    QFETCH(bool, spanChange);
    SpanRig rig;
    rig.selectSpan(2);
    // Changed without a save of its own: only the span action writes it.
    rig.h.ui.windowF->setCurrentIndex(3);
    QFile::remove(rig.settings.filePath());

    if (spanChange)
        rig.selectSpan(5);
    else
        rig.h.ui.offS->setValue(40);

    rig.h.controller->flushPrefs();
    QVERIFY(QFile::exists(rig.settings.filePath()));
    const QSettings store = programSettings();
    for (const QString &key : savedKeys)
        QVERIFY2(store.contains(key), qPrintable(key));
    QCOMPARE(store.value("bandWidth").toInt(), spanChange ? 5 : 2);
    QCOMPARE(store.value("windowF").toInt(), 3);
}

QTEST_MAIN(tst_span)
#include "tst_span.moc"
