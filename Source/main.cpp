#include "Application.h"
#include "platform/CrossThreadUpdate.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// The exit status for a command line the program does not understand.
constexpr int usageError = 2;

QStringList argumentList(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// Requests to end (a session ending, kill, Ctrl+C in the terminal).
// Threads: the signal handler runs on whichever thread the signal
// interrupts and only requests (an eventfd write, safe in a handler); the
// GUI thread drains the request and runs the close path.
CrossThreadUpdate *endRequests = nullptr;

extern "C" void requestEnd(int)
{
    const int interrupted = errno;
    endRequests->request();
    errno = interrupted;
}

// SIGTERM, SIGINT and SIGHUP end the program through `controller`'s close
// path, on the GUI thread; a signal that the caller had ignored (nohup)
// stays ignored.
void endOnSignals(fft *controller)
{
    endRequests = new CrossThreadUpdate(controller, [controller] { controller->endRequested(); });
    struct sigaction action {};
    action.sa_handler = requestEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    }
}

// Qt draws widgets only partly at a scale factor below 1 (on X11 at least:
// whole controls are missing). Such a factor asks for a smaller window, and
// the window fits a short screen by itself, so it is drawn at 1 instead.
void keepScaleDrawable()
{
    bool isNumber = false;
    const double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&isNumber);
    if (!isNumber || factor >= 1)
        return;
    std::fprintf(stderr, "tonvista: QT_SCALE_FACTOR %s is below 1, which Qt cannot draw; the window is drawn at 1.\n",
                 qgetenv("QT_SCALE_FACTOR").constData());
    qputenv("QT_SCALE_FACTOR", "1");
}

// The options Qt's application objects take out of the arguments (those of
// the X11 platform included), as one or two dashes: declared so that the
// command line is judged whole before a window system is loaded, hidden
// from the help.
void acceptQtOptions(QCommandLineParser &commandLine)
{
    for (const char *name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                             "qwindowicon", "qwindowtitle", "session", "style", "stylesheet", "qmljsdebugger",
                             "display", "geometry", "title", "icon", "name", "visual"}) {
        QCommandLineOption option(name, {}, "value");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        commandLine.addOption(option);
    }
    for (const char *name : {"reverse", "testability", "widgetcount", "qdevel", "nograb", "dograb"}) {
        QCommandLineOption option(name);
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        commandLine.addOption(option);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCommandLineParser commandLine;
    // Qt's own options are single-dash words (-reverse, -session): read as
    // bundled letters, -reverse would hold a v for --version.
    commandLine.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    commandLine.setApplicationDescription(
        "Tonvista shows the sound of an input device live, as a spectrum under a waterfall of\n"
        "the recent spectra, or as a two-channel oscilloscope.");
    // Not addHelpOption(): its --help-all promises Qt's options, which the
    // answer given before the window system is loaded cannot list.
    const QCommandLineOption help({"h", "help"}, "Displays this help.");
    commandLine.addOption(help);
    const QCommandLineOption version = commandLine.addVersionOption();
    acceptQtOptions(commandLine);

    // Answered before the window system is loaded: --help, --version and a
    // refusal need neither a display nor the sound server.
    if (!commandLine.parse(argumentList(argc, argv)) || !commandLine.positionalArguments().isEmpty()) {
        const QString problem = commandLine.positionalArguments().isEmpty()
                                    ? commandLine.errorText()
                                    : QString("Unexpected argument '%1'.").arg(commandLine.positionalArguments().first());
        std::fprintf(stderr, "tonvista: %s\nTry 'tonvista --help' for the options.\n", qPrintable(problem));
        return usageError;
    }
    if (commandLine.isSet(version)) {
        std::printf("tonvista %s\n", TONVISTA_VERSION);
        return 0;
    }
    if (commandLine.isSet(help)) {
        // Gives the usage line the program's name as it was called.
        const QCoreApplication named(argc, argv);
        std::fputs(qPrintable(commandLine.helpText()), stdout);
        return 0;
    }

    keepScaleDrawable();
    QApplication app(argc, argv);
    // Started once the signals are routed: a signal during start-up or the
    // no-input alert ends the program as well.
    Application program(Application::makePulseAudioDevice, Application::Start::later);
    endOnSignals(program.controller.get());
    program.start();
    program.show();
    // Not a return: exit() runs the controller's save before main's locals
    // go, while the audio and pass threads still use them.
    std::exit(app.exec());
}
