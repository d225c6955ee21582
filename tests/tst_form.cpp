#include "Harness.h"
#include "Processes.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>

// The form gives the controller every outlet under its name, the tabs and the
// plot sizes the views are drawn for, and ranges that keep the filters sound.
class tst_form : public QObject {
    Q_OBJECT
private slots:
    void outlets_data();
    void outlets();
    void tabsAndViews();
    void filterRanges_data();
    void filterRanges();
    void commandShortcuts_data();
    void commandShortcuts();
    void controlStatesFollowControls_data();
    void controlStatesFollowControls();
    void webPageCommand();
    void webPageFailureIsShown_data();
    void webPageFailureIsShown();

private:
    TemporarySettings settings;
};

void tst_form::outlets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    const std::pair<const char *, const char *> rows[] = {
        {"filters", "QCheckBox"},        {"audioDevicePopUp", "QComboBox"},
        {"slideFc", "QSlider"},          {"slideBp", "QSlider"},
        {"filterFc", "QSpinBox"},        {"filterBp", "QSpinBox"},
        {"filterType", "QComboBox"},     {"bw1", "QLabel"},
        {"bw2", "QLabel"},               {"bw3", "QLabel"},
        {"bw4", "QLabel"},               {"bw5", "QLabel"},
        {"bw6", "QLabel"},               {"plotType", "QComboBox"},
        {"msDiv", "QComboBox"},          {"averageSamples", "QComboBox"},
        {"fftChann", "QComboBox"},       {"waterFall", "waterFallView"},
        {"updateSpeed", "QCheckBox"},    {"tabV", "QTabWidget"},
        {"centerFreq", "QDoubleSpinBox"}, {"paused", "QPushButton"},
        {"windowF", "QComboBox"},        {"bandWidth", "QSlider"},
        {"offOne", "QLabel"},            {"offTwo", "QLabel"},
        {"markerOut", "QCheckBox"},      {"audioChannel", "QComboBox"},
        {"oScopeView", "oscopeView"},    {"gridSwitch", "QCheckBox"},
        {"offS", "QSlider"},             {"sView", "specView"},
        {"volume1", "QSlider"},          {"v1", "QLabel"},
        {"runSwitch", "QCheckBox"},
    };
    for (const auto &[name, kind] : rows)
        QTest::newRow(name) << QString(name) << QString(kind);
}

void tst_form::outlets()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    Harness h;
    QWidget *w = h.window.findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    QVERIFY(w->inherits(kind.toLatin1()));
}

void tst_form::tabsAndViews()
{
    Harness h;
    QCOMPARE(h.window.objectName(), QString("mainWindow"));
    QCOMPARE(h.ui.tabV->count(), 2);
    QCOMPARE(h.ui.tabV->tabText(0), QString("WaterFall"));
    QCOMPARE(h.ui.tabV->tabText(1), QString("Oscilloscope"));
    QCOMPARE(h.ui.sView->size(), QSize(1000, 220));
    QCOMPARE(h.ui.waterFall->size(), QSize(1000, 400));
    QCOMPARE(h.ui.oScopeView->size(), QSize(800, 500));
    QCOMPARE(h.ui.sView->parentWidget(), h.ui.tabV->widget(0));
    QCOMPARE(h.ui.waterFall->parentWidget(), h.ui.tabV->widget(0));
    QCOMPARE(h.ui.oScopeView->parentWidget(), h.ui.tabV->widget(1));
    h.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.window));
    // The waterfall sits directly on top of the spectrum plot.
    QCOMPARE(h.ui.waterFall->geometry().bottom() + 1, h.ui.sView->geometry().top());
    QCOMPARE(h.ui.waterFall->x(), h.ui.sView->x());
    // The six span positions and their labels.
    QCOMPARE(h.ui.bandWidth->minimum(), 1);
    QCOMPARE(h.ui.bandWidth->maximum(), 6);
    QCOMPARE(h.ui.offS->minimum(), 0);
}

void tst_form::filterRanges_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("start");
    QTest::newRow("slideFc") << "slideFc" << 20 << 20000 << 2500;
    QTest::newRow("filterFc") << "filterFc" << 20 << 20000 << 2500;
    QTest::newRow("slideBp") << "slideBp" << 10 << 5000 << 100;
    QTest::newRow("filterBp") << "filterBp" << 10 << 5000 << 100;
}

void tst_form::filterRanges()
{
    QFETCH(QString, control);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, start);
    Harness h;
    QObject *o = h.window.findChild<QObject *>(control);
    QVERIFY(o);
    QCOMPARE(o->property("minimum").toInt(), minimum);
    QCOMPARE(o->property("maximum").toInt(), maximum);
    QCOMPARE(o->property("value").toInt(), start);
    // Out-of-range input is held inside the range, so a filter never sees 0
    // or a corner at or above half the sample rate.
    o->setProperty("value", 0);
    QCOMPARE(o->property("value").toInt(), minimum);
    o->setProperty("value", 22050);
    QCOMPARE(o->property("value").toInt(), maximum);
}

void tst_form::commandShortcuts_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::newRow("print") << "actionPrint" << QKeySequence(QKeySequence::Print);
    QTest::newRow("copy") << "actionCopy" << QKeySequence(QKeySequence::Copy);
    QTest::newRow("save image") << "actionSaveImage" << QKeySequence(QKeySequence::Save);
    QTest::newRow("inspect audio file") << "actionGetFile" << QKeySequence(QKeySequence::Open);
    QTest::newRow("web page") << "actionLaunchWebSite" << QKeySequence();
}

void tst_form::commandShortcuts()
{
    QFETCH(QString, action);
    QFETCH(QKeySequence, shortcut);
    Harness h;
    auto *a = h.window.findChild<QAction *>(action);
    QVERIFY(a);
    QCOMPARE(a->shortcut(), shortcut);
    QVERIFY(!a->text().isEmpty());
    // Every command sits in one of the window's menus.
    QVERIFY(!a->associatedObjects().isEmpty());
}

// The audio and pass threads never read a widget: each control they depend on
// is mirrored into an atomic copy whenever it changes, whoever changes it.
void tst_form::controlStatesFollowControls_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("fftChann") << "fftChann" << 1 << 1;
    QTest::newRow("audioChannel") << "audioChannel" << 2 << 2;
    QTest::newRow("msDiv") << "msDiv" << 2 << 2;
    QTest::newRow("filterType") << "filterType" << 2 << 2;
    QTest::newRow("plotType") << "plotType" << 1 << 1;
    QTest::newRow("averageSamples") << "averageSamples" << 3 << 3;
    QTest::newRow("windowF") << "windowF" << 3 << 3;
    QTest::newRow("paused") << "paused" << 1 << 1;
    QTest::newRow("updateSpeed") << "updateSpeed" << 1 << 1;
    QTest::newRow("markerOut") << "markerOut" << 1 << 1;
    QTest::newRow("tab Oscilloscope: WaterFall copy") << "tabV" << 1 << 0;
}

void tst_form::controlStatesFollowControls()
{
    QFETCH(QString, control);
    QFETCH(int, value);
    QFETCH(int, expected);
    Harness h;
    fft &c = *h.controller;
    const std::map<QString, std::function<int()>> copies = {
        {"fftChann", [&] { return c.fftChannIndex.load(); }},
        {"audioChannel", [&] { return c.audioChannelIndex.load(); }},
        {"msDiv", [&] { return c.msDivIndex.load(); }},
        {"filterType", [&] { return c.filterTypeIndex.load(); }},
        {"plotType", [&] { return c.plotTypeIndex.load(); }},
        {"averageSamples", [&] { return c.averageSamplesIndex.load(); }},
        {"windowF", [&] { return c.windowFunction.load(); }},
        {"paused", [&] { return int(c.pausedOn.load()); }},
        {"updateSpeed", [&] { return int(c.updateSpeedOn.load()); }},
        {"markerOut", [&] { return int(c.markerOutOn.load()); }},
        {"tabV", [&] { return int(c.waterFallShown.load()); }},
    };
    QObject *o = h.window.findChild<QObject *>(control);
    QVERIFY(o);
    if (auto *popup = qobject_cast<QComboBox *>(o))
        popup->setCurrentIndex(value);
    else if (auto *button = qobject_cast<QAbstractButton *>(o))
        button->setChecked(value != 0);
    else
        qobject_cast<QTabWidget *>(o)->setCurrentIndex(value);
    QCOMPARE(copies.at(control)(), expected);
    if (control == "tabV")
        QVERIFY(c.oscilloscopeShown);
}

// Records the addresses the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl &url) { opened << url; }

public:
    QList<QUrl> opened;
};

// The texts of the message boxes shown while `act` runs, each closed at once.
QStringList messagesDuring(const std::function<void()> &act)
{
    QStringList shown;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown << box->text();
            box->done(0);
        }
    });
    poll.start();
    act();
    return shown;
}

// By default the command opens the README installed with the program, so it
// works offline; this test program runs from the build tree, where nothing
// is installed, and still gets a README that exists.
void tst_form::webPageCommand()
{
    Harness h;
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    QVERIFY(h.ui.actionLaunchWebSite->isEnabled());
    const QStringList messages = messagesDuring([&] { h.ui.actionLaunchWebSite->trigger(); });
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(messages, QStringList());
    QCOMPARE(catcher.opened.size(), 1);
    const QUrl page = catcher.opened.front();
    QVERIFY(page.isLocalFile());
    QVERIFY(page.path().endsWith("/README.md"));
    QVERIFY2(QFileInfo(page.toLocalFile()).isFile(), qPrintable(page.toString()));
}

void tst_form::webPageFailureIsShown_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<bool>("browser");
    QTest::addColumn<QString>("message"); // empty: none
    QTest::newRow("file and browser") << true << true << "";
    QTest::newRow("missing file") << false << true << "the file does not exist";
    // The offscreen platform has no desktop services: a launcher that fails.
    QTest::newRow("launcher fails") << true << false << "no program on this desktop could show it";
}

// A page that cannot be opened is reported in a message box that names it.
void tst_form::webPageFailureIsShown()
{
    QFETCH(bool, fileExists);
    QFETCH(bool, browser);
    QFETCH(QString, message);
    if (!browser && QGuiApplication::platformName() != "offscreen")
        QSKIP("needs a platform without desktop services");
    QTemporaryDir dir;
    const QString file = dir.filePath("page.html");
    if (fileExists)
        QVERIFY(writeBytes(file, "<p>Tonvista</p>"));
    Harness h;
    UrlCatcher catcher;
    if (browser)
        QDesktopServices::setUrlHandler("file", &catcher, "open");
    const QStringList messages = messagesDuring([&] { h.controller->openWebPage(QUrl::fromLocalFile(file)); });
    QDesktopServices::unsetUrlHandler("file");
    if (message.isEmpty()) {
        QCOMPARE(messages, QStringList());
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(file)});
    } else {
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.front().contains("“" + file + "”"), qPrintable(messages.front()));
        QVERIFY2(messages.front().contains(message), qPrintable(messages.front()));
        QCOMPARE(catcher.opened, QList<QUrl>());
    }
}

QTEST_MAIN(tst_form)
#include "tst_form.moc"
