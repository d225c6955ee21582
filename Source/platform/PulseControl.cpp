/*
 * Mirrors a PulseAudio server's sources in a local model and sends volume changes to the server.
 * On connecting, connected() subscribes to changes and asks for the server info and the source
 * list; the replies arrive in static callbacks that write the model under modelMutex, and the
 * getters copy out of it. A connection that fails or ends goes through lost(), which empties the
 * model and arms the retry timer, whose callback runs connect() again. Where both locks are
 * needed, the loop's lock is taken before modelMutex, and modelMutex is released before report()
 * calls out.
 */
#include "platform/PulseControl.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// The waits between tries once the server has gone: the last repeats.
constexpr std::array<pa_usec_t, 4> retryDelays{250 * PA_USEC_PER_MSEC, 500 * PA_USEC_PER_MSEC,
                                               1000 * PA_USEC_PER_MSEC, 2000 * PA_USEC_PER_MSEC};

// The strings are copied because libpulse keeps the info structure valid only while its callback
// runs. A source without a description shows its name instead.
PulseSource sourceOf(const pa_source_info &info)
{
    PulseSource source;
    source.index = info.index;
    source.name = info.name ? info.name : "";
    source.description = info.description ? info.description : source.name;
    source.spec = info.sample_spec;
    source.map = info.channel_map;
    source.volume = info.volume;
    return source;
}

} // namespace

pa_volume_t paVolume(float scalar)
{
    // NaN is caught first, since std::clamp would let it through and lround has no defined result
    // for it. With PA_VOLUME_NORM at 65536, 0.5 gives 32768 and 1.7 is held to 65536.
    const float held = std::isnan(scalar) ? 0.0f : std::clamp(scalar, 0.0f, 1.0f);
    return pa_volume_t(std::lround(double(held) * PA_VOLUME_NORM));
}

LoopLock::LoopLock(pa_threaded_mainloop *loop) : loop(loop)
{
    // Must not be reached from the loop's own thread: callbacks there already run with the lock
    // held, and libpulse forbids locking from inside them.
    pa_threaded_mainloop_lock(loop);
}

LoopLock::~LoopLock()
{
    pa_threaded_mainloop_unlock(loop);
}

PulseControl::PulseControl()
{
    loop = pa_threaded_mainloop_new();
    if (!loop)
        return;
    pa_threaded_mainloop_set_name(loop, "tonvista-control");
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop);
    // Created without a time, so the timer stays idle until retryLater() sets one. The loop's
    // thread does not run yet, so no lock is needed here.
    retry = api->time_new(
        api, nullptr,
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self) {
            static_cast<PulseControl *>(self)->connect();
        },
        this);
    if (pa_threaded_mainloop_start(loop) < 0) {
        api->time_free(retry);
        pa_threaded_mainloop_free(loop);
        // A null loop is what the destructor and setChangeProc() test before touching libpulse.
        loop = nullptr;
        return;
    }
    const LoopLock lock(loop);
    connect();
}

PulseControl::~PulseControl()
{
    if (!loop)
        return;
    {
        // The inner scope releases the lock before the loop is stopped: stopping joins the loop's
        // thread, which could never finish while this thread held the lock.
        const LoopLock lock(loop);
        dropContext();
        pa_threaded_mainloop_get_api(loop)->time_free(retry);
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

void PulseControl::awaitFirstAnswer(std::chrono::milliseconds bound)
{
    std::unique_lock lock(modelMutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    // A timeout is not signalled; state() then still says connecting.
    answeredOnce.wait_for(lock, bound, [this] { return serverState != ServerState::connecting; });
}

// Loop locked: the context goes, and none of its callbacks comes after.
void PulseControl::dropContext()
{
    if (!context)
        return;
    // Callbacks are removed first because disconnecting changes the context's state, which would
    // otherwise run lost() and arm a retry for a connection closed on purpose.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

// Loop locked: a new context in place of the old one.
void PulseControl::connect()
{
    dropContext();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tonvista");
    if (!context) {
        retryLater();
        return;
    }
    pa_context_set_state_callback(context, stateChanged, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        lost();
}

void PulseControl::retryLater()
{
    // The index stops at the last entry: retries 0 waits 250 ms, retries 3 waits 2 s, and so does
    // retries 7. connected() sets the count back to 0.
    const pa_usec_t delay = retryDelays[std::min<std::size_t>(retries, retryDelays.size() - 1)];
    ++retries;
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), delay);
    pa_threaded_mainloop_get_api(loop)->time_restart(retry, &when);
}

void PulseControl::stateChanged(pa_context *context, void *userdata)
{
    auto *self = static_cast<PulseControl *>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY)
        self->connected();
    else if (!PA_CONTEXT_IS_GOOD(state))
        self->lost();
}

// Control loop's thread: the sources, the default one, and from now on
// every change of either.
void PulseControl::connected()
{
    retries = 0;
    pa_context_set_subscribe_callback(
        context,
        [](pa_context *context, pa_subscription_event_type_t event, std::uint32_t index, void *userdata) {
            auto *self = static_cast<PulseControl *>(userdata);
            const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            pa_operation *asking = nullptr;
            if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
                asking = pa_context_get_server_info(context, serverDescribed, self);
            else if (facility != PA_SUBSCRIPTION_EVENT_SOURCE)
                return;
            else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                {
                    // Guarded in a scope of its own, so that the mutex is free when report() runs:
                    // a change procedure that calls sources() would otherwise lock it twice on one
                    // thread.
                    const std::lock_guard guard(self->modelMutex);
                    std::erase_if(self->model, [index](const PulseSource &s) { return s.index == index; });
                }
                self->report();
            } else
                asking = pa_context_get_source_info_by_index(context, index, described, self);
            if (asking)
                pa_operation_unref(asking);
        },
        this);
    const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    // Entries may remain from a list that a lost connection cut short.
    listing.clear();
    // The subscription is requested before the list, so a source that changes while the list is on
    // its way still produces an event. Dropping the reference to an operation does not cancel it.
    for (pa_operation *asking : {pa_context_subscribe(context, mask, nullptr, nullptr),
                                 pa_context_get_server_info(context, serverDescribed, this),
                                 pa_context_get_source_info_list(context, listed, this)})
        if (asking)
            pa_operation_unref(asking);
}

// Control loop's thread: the server went (or never came). Requests in
// flight are gone with it.
void PulseControl::lost()
{
    {
        const std::lock_guard guard(modelMutex);
        serverState = ServerState::gone;
        model.clear();
        defaultSourceName.clear();
        // The reply that would clear the flag will not come now; left set, it would make every
        // later setVolume() stop at the in-flight check.
        volumeInFlight = false;
        volumeWaiting.reset();
    }
    answeredOnce.notify_all();
    report();
    retryLater();
}

void PulseControl::report()
{
    if (changeProc)
        changeProc(changeTarget, AudioDeviceChange::devices);
}

// Called once for each source with eol 0, then a last time with eol positive at the end or
// negative on failure. Entries gather in `listing`, so readers never see half a list.
void PulseControl::listed(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *self = static_cast<PulseControl *>(userdata);
    if (eol == 0 && info) {
        self->listing.push_back(sourceOf(*info));
        return;
    }
    {
        // A failed list leaves nothing to show: what did come may be any
        // part of it.
        const std::lock_guard guard(self->modelMutex);
        self->serverState = eol < 0 ? ServerState::listFailed : ServerState::answered;
        self->model = eol < 0 ? std::vector<PulseSource>() : std::move(self->listing);
    }
    // Discards the partial entries of a failed list, and gives the moved-from vector a definite
    // empty state.
    self->listing.clear();
    self->answeredOnce.notify_all();
    self->report();
}

// A source came or changed: only one that is new changes the list.
void PulseControl::described(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    if (eol == 0 && info)
        static_cast<PulseControl *>(userdata)->store(*info);
}

void PulseControl::store(const pa_source_info &info)
{
    bool added = false;
    {
        const std::lock_guard guard(modelMutex);
        // The search relies on the model being in ascending index order, and inserting at the
        // place found keeps it so. With indices 1 and 4, a source 3 goes in before 4, while a
        // source 4 replaces the entry there.
        const auto at = std::lower_bound(model.begin(), model.end(), info.index,
                                         [](const PulseSource &s, std::uint32_t index) { return s.index < index; });
        added = at == model.end() || at->index != info.index;
        if (added)
            model.insert(at, sourceOf(info));
        else
            *at = sourceOf(info);
    }
    if (added)
        report();
}

void PulseControl::serverDescribed(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *self = static_cast<PulseControl *>(userdata);
    const std::lock_guard guard(self->modelMutex);
    // A failed request passes a null info, which leaves the name empty and so no default source.
    self->defaultSourceName = info && info->default_source_name ? info->default_source_name : "";
}

ServerState PulseControl::state() const
{
    const std::lock_guard guard(modelMutex);
    return serverState;
}

std::vector<AudioDeviceID> PulseControl::sources() const
{
    const std::lock_guard guard(modelMutex);
    std::vector<AudioDeviceID> indices;
    indices.reserve(model.size());
    for (const PulseSource &s : model)
        indices.push_back(s.index);
    return indices;
}

std::optional<PulseSource> PulseControl::source(AudioDeviceID index) const
{
    const std::lock_guard guard(modelMutex);
    for (const PulseSource &s : model)
        if (s.index == index)
            return s;
    return std::nullopt;
}

std::optional<AudioDeviceID> PulseControl::defaultSource() const
{
    // The server gives its default by name, so it is matched against the model here; until a
    // source of that name is listed, there is no default.
    const std::lock_guard guard(modelMutex);
    for (const PulseSource &s : model)
        if (!defaultSourceName.empty() && s.name == defaultSourceName)
            return s.index;
    return std::nullopt;
}

void PulseControl::setVolume(AudioDeviceID index, float volume)
{
    {
        const std::lock_guard guard(modelMutex);
        const auto at = std::find_if(model.begin(), model.end(), [index](const PulseSource &s) { return s.index == index; });
        if (at == model.end() || !pa_cvolume_valid(&at->volume))
            return;
        // Scaling keeps the balance between channels: levels 65536 and 32768 set to 0.5 become
        // 32768 and 16384.
        pa_cvolume_scale(&at->volume, paVolume(volume));
        volumeWaiting.emplace(index, at->volume);
        // The answer to the request in flight calls sendVolume(), which picks up the value just
        // stored. If 0.2 is in flight when 0.3 and then 0.4 arrive, only 0.4 follows.
        if (volumeInFlight)
            return;
        volumeInFlight = true;
    }
    // Taken only after modelMutex is released: callbacks lock modelMutex while they hold the loop,
    // so the opposite order here could deadlock.
    const LoopLock lock(loop);
    sendVolume();
}

// Loop locked: the waiting value goes out, and its answer sends the next.
void PulseControl::sendVolume()
{
    std::pair<AudioDeviceID, pa_cvolume> levels;
    {
        const std::lock_guard guard(modelMutex);
        // With nothing waiting, the chain of requests ends here, and the next setVolume() starts a
        // new one. The connection may also have gone between setVolume() releasing the mutex and
        // getting the loop's lock.
        if (!volumeWaiting || !context || pa_context_get_state(context) != PA_CONTEXT_READY) {
            volumeInFlight = false;
            volumeWaiting.reset();
            return;
        }
        levels = *volumeWaiting;
        volumeWaiting.reset();
    }
    pa_operation *setting = pa_context_set_source_volume_by_index(
        context, levels.first, &levels.second,
        [](pa_context *, int, void *self) { static_cast<PulseControl *>(self)->sendVolume(); }, this);
    if (setting)
        pa_operation_unref(setting);
    else {
        // No operation means no answer to continue the chain, so the flag is cleared here.
        const std::lock_guard guard(modelMutex);
        volumeInFlight = false;
    }
}

void PulseControl::setChangeProc(AudioDeviceChangeProc proc, void *target)
{
    if (!loop)
        return;
    // Under the lock no callback can see the new procedure with the old target, and once this
    // returns the previous pair is no longer called.
    const LoopLock lock(loop);
    changeProc = proc;
    changeTarget = target;
}
