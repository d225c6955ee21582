#include "fft.h"

#include "ui_tonvista.h"

#include <QSignalBlocker>

#include <cmath>

namespace {

struct BiquadCoefficients {
    double alpha, beta, gamma;
};

// y0 = 2 (alpha S + gamma y1 - beta y2) is computed as
// (2 alpha) S + (2 gamma) y1 - (2 beta) y2: doubling is exact in binary
// floating point, so the results are the same bits, one multiplication
// shorter on the sample-to-sample chain.
BiquadCoefficients doubled(const BiquadCoefficients &c)
{
    return {2 * c.alpha, 2 * c.beta, 2 * c.gamma};
}

// The filter's input combination S of x0, x1 and x2.
enum class Combination { lowPass, highPass, bandPass };

template <Combination combination>
double combine(double x0, double x1, double x2)
{
    if constexpr (combination == Combination::lowPass)
        return x0 + 2 * x1 + x2;
    else if constexpr (combination == Combination::highPass)
        return x0 - 2 * x1 + x2;
    else
        return x0 - x2;
}

// One run over the first 44100 values of the analysis buffer, in place,
// carrying the history on to the next run. A NaN or infinite sample would
// stay in the recursion and make every later run NaN, so a history that is
// not finite is dropped and the next run starts from rest; the check is once
// per run, outside the loop.
template <Combination combination>
void runBiquad(float *x, fft::BiquadHistory &h, const BiquadCoefficients &c)
{
    const BiquadCoefficients d = doubled(c);
    double x1 = h.x1, x2 = h.x2, y1 = h.y1, y2 = h.y2;
    for (int i = 0; i < 44100; ++i) {
        const double x0 = x[i];
        const double y0 = d.alpha * combine<combination>(x0, x1, x2) + d.gamma * y1 - d.beta * y2;
        x[i] = float(y0);
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = x[i];
    }
    const bool finite = std::isfinite(x1) && std::isfinite(x2) && std::isfinite(y1) && std::isfinite(y2);
    h = finite ? fft::BiquadHistory{x1, x2, y1, y2} : fft::BiquadHistory{};
}

double theta(double fc)
{
    return 6.283185307 * fc / 44100;
}

// Low- and high-pass share beta and gamma: damping 0.4, quality factor 2.5.
BiquadCoefficients shelfCoefficients(double fc, double alphaSign)
{
    const double t = theta(fc);
    const double beta = 0.5 * (1 - 0.2 * std::sin(t)) / (1 + 0.2 * std::sin(t));
    const double gamma = (0.5 + beta) * std::cos(t);
    return {(0.5 + beta + alphaSign * gamma) * 0.25, beta, gamma};
}

int controlValue(QObject *sender, int fallback)
{
    if (auto *slider = qobject_cast<QAbstractSlider *>(sender))
        return slider->value();
    if (auto *box = qobject_cast<QSpinBox *>(sender))
        return box->value();
    return fallback;
}

} // namespace

void fft::lowPass()
{
    runBiquad<Combination::lowPass>(xRe.get(), lowPassHistory, shelfCoefficients(Fc, -1));
}

void fft::highPass()
{
    runBiquad<Combination::highPass>(xRe.get(), highPassHistory, shelfCoefficients(Fc, +1));
}

void fft::bandPass()
{
    const double fc = Fc;
    const double t = theta(fc);
    const double q = fc / Bp;
    const double beta = 0.5 * (1 + std::tan(-t / (2 * q))) / (1 + std::tan(t / (2 * q)));
    const double gamma = (0.5 + beta) * std::cos(t);
    runBiquad<Combination::bandPass>(xRe.get(), bandPassHistory, {(0.5 - beta) * 0.5, beta, gamma});
}

void fft::setFilterParameter(QObject *sender, QSpinBox *field, QSlider *slider,
                             std::atomic<double> &parameter)
{
    const float value = float(controlValue(sender, field->value()));
    {
        const QSignalBlocker fieldBlocker(field);
        const QSignalBlocker sliderBlocker(slider);
        field->setValue(int(value));
        // A value typed into the field moves the slider with it.
        slider->setValue(field->value());
    }
    parameter = double(field->value());
}

void fft::setFc(QObject *sender)
{
    setFilterParameter(sender, ui->filterFc, ui->slideFc, Fc);
}

void fft::setBp(QObject *sender)
{
    setFilterParameter(sender, ui->filterBp, ui->slideBp, Bp);
}

void fft::filters(QObject *sender)
{
    auto *button = qobject_cast<QAbstractButton *>(sender);
    doFilter = (button ? button : ui->filters)->isChecked();
}
