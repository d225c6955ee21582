#include "platform/ScreenScale.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QtTest>

// The copies of the views' images at a whole screen scale: pixel for pixel
// what the painter makes of the image at scale 1 on a screen of that scale,
// drawn whole or as the two halves of a ring, and kept so row by row.
class tst_screenScale : public QObject {
    Q_OBJECT
private slots:
    void wholeFactor_data();
    void wholeFactor();
    void asThePainterScales_data();
    void asThePainterScales();
};

namespace {

QImage noise(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return image;
}

// Rows `from` on, then the rows before it, one under the other, as a view
// paints its ring: at scale 1 on a device of the given ratio, or from its
// copy at that scale.
QImage paintRing(const QImage &ring, int from, qreal ratio, int k)
{
    QImage device(int(ring.width() * ratio), int(ring.height() * ratio), QImage::Format_ARGB32_Premultiplied);
    device.setDevicePixelRatio(ratio);
    device.fill(Qt::white);
    QPainter painter(&device);
    const int upper = ring.height() - from;
    const QImage &drawn = k > 1 ? ScreenScale::scaledImage(ring, k) : ring;
    const int scale = k > 1 ? k : 1;
    painter.drawImage(QPoint(0, 0), drawn, QRect(0, from * scale, ring.width() * scale, upper * scale));
    if (from > 0)
        painter.drawImage(QPoint(0, upper), drawn, QRect(0, 0, ring.width() * scale, from * scale));
    return device;
}

} // namespace

void tst_screenScale::wholeFactor_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<int>("factor");
    QTest::newRow("1") << 1.0 << 1;
    QTest::newRow("1.25") << 1.25 << 1;
    QTest::newRow("1.5") << 1.5 << 1;
    QTest::newRow("2") << 2.0 << 2;
    QTest::newRow("2.5") << 2.5 << 1;
    QTest::newRow("3") << 3.0 << 3;
    QTest::newRow("4") << 4.0 << 4;
    QTest::newRow("5") << 5.0 << 1;
    QTest::newRow("0.75") << 0.75 << 1;
}

void tst_screenScale::wholeFactor()
{
    QFETCH(qreal, ratio);
    QFETCH(int, factor);
    QCOMPARE(ScreenScale::wholeFactor(ratio), factor);
    QCOMPARE(ScreenScale::scaledImage(noise(4, 3, 1), factor).isNull(), factor == 1);
}

void tst_screenScale::asThePainterScales_data()
{
    QTest::addColumn<int>("k");
    QTest::addColumn<int>("from"); // the ring's oldest row
    QTest::newRow("2, whole") << 2 << 0;
    QTest::newRow("2, ring") << 2 << 37;
    QTest::newRow("3, ring") << 3 << 1;
    QTest::newRow("4, ring") << 4 << 99;
}

void tst_screenScale::asThePainterScales()
{
    QFETCH(int, k);
    QFETCH(int, from);
    QImage ring = noise(1000, 100, 7);
    QCOMPARE(paintRing(ring, from, k, k), paintRing(ring, from, k, 1));

    // A row changed afterwards, as a new line or trace changes one.
    QImage scaled = ScreenScale::scaledImage(ring, k);
    const QImage changed = noise(1000, 1, 8);
    std::copy_n(changed.constScanLine(0), changed.bytesPerLine(), ring.scanLine(from));
    ScreenScale::scaleRow(ring, from, scaled);
    QCOMPARE(scaled, ScreenScale::scaledImage(ring, k));
}

QTEST_MAIN(tst_screenScale)
#include "tst_screenScale.moc"
