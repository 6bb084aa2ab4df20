/*
 * Captures sound from a PulseAudio source as raw float samples and checks that a default output
 * exists. A stream is opened by connecting to the server and then starting a recording, each with
 * a limited wait; after that the caller polls read_available. No thread is started here: the
 * PulseAudio callbacks run only while the caller's thread pumps the loop, so the shared state
 * needs no lock, and the caller must keep polling for sound to arrive.
 */
#include "platform/sound_stream.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
// Applies to each wait separately, so opening a stream can take about 4 s: 2 s to connect and 2 s
// to start recording.
constexpr auto connect_limit = std::chrono::seconds(2);

// One non-blocking PulseAudio connection, driven by the owner's thread only.
class Connection {
public:
    // A failure here leaves context_ null, which connect() reports.
    Connection() : loop_(pa_mainloop_new()) {
        if (!loop_) return;
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "tarnel");
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Released in the reverse order of creation: the stream uses the context, and the context uses
    // the loop. Each may be null after a partial setup.
    ~Connection() {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }

    // Dispatches whatever is pending, without blocking; false when the connection broke.
    bool pump() {
        int dispatched = 0;
        do {
            // The 0 means do not block; the call returns how many events it handled, so the loop
            // ends when none are left, or below 0 on an error.
            dispatched = pa_mainloop_iterate(loop_, 0, nullptr);
        } while (dispatched > 0);
        return dispatched >= 0;
    }

    // Pumps the loop until done() answers 1 (reached) or -1 (failed); 0 keeps waiting. Running out
    // of time also gives false.
    template <class Done>
    bool wait_until(Done done) {
        const auto deadline = Clock::now() + connect_limit;
        while (Clock::now() < deadline) {
            if (!pump()) return false;
            switch (done()) {
                case 1: return true;
                case -1: return false;
                default: break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    bool connect() {
        if (!context_) return false;
        // The null server name picks the default one, and NOAUTOSPAWN keeps the library from
        // starting a server when none runs.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        return wait_until([this] {
            auto s = pa_context_get_state(context_);
            if (s == PA_CONTEXT_READY) return 1;
            if (!PA_CONTEXT_IS_GOOD(s)) return -1;
            return 0;
        });
    }

    // Needs a connected context. The result is empty on a timeout, a broken connection or a server
    // without a default sink.
    std::string default_sink() {
        std::string name;
        bool done = false;
        struct Ctx {
            std::string* name;
            bool* done;
        } ctx{&name, &done};
        pa_operation* op = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* c = static_cast<Ctx*>(user);
                // Copied here because the server info is valid only during the callback.
                if (info && info->default_sink_name) *c->name = info->default_sink_name;
                *c->done = true;
            },
            &ctx);
        if (!op) return {};
        wait_until([&] { return done ? 1 : 0; });
        // Cancel before `ctx` goes out of scope, so a late answer cannot reach it.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return name;
    }

    bool record(const char* source) {
        // Two channels of 4-byte floats at 48,000 Hz make 384,000 bytes a second, so 2 s is
        // 768,000 bytes and 10 ms is 3,840. Changing the format means recomputing both sizes
        // below.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
        stream_ = pa_stream_new(context_, "tarnel loopback", &spec, nullptr);
        if (!stream_) return false;
        pa_buffer_attr attr{};
        // Delivered every 10 ms, but up to 2 s is kept for a reader that is held up (a thread that misses its
        // turns on a busy machine): the server drops what does not fit, and that sound is lost for good.
        attr.maxlength = 768000;  // 2 s
        attr.fragsize = 3840;     // 10 ms
        // The value -1 leaves these to the server; they matter for playback only.
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        if (pa_stream_connect_record(stream_, source, &attr, PA_STREAM_ADJUST_LATENCY) < 0) return false;
        return wait_until([this] {
            auto s = pa_stream_get_state(stream_);
            if (s == PA_STREAM_READY) return 1;
            if (!PA_STREAM_IS_GOOD(s)) return -1;
            return 0;
        });
    }

    // Appends to out without clearing it. True with nothing added means no sound has arrived yet;
    // false means the connection or stream is no longer usable.
    bool read_available(std::string& out) {
        if (!pump()) return false;
        if (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return false;
        while (true) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0) return false;
            // The buffer is empty, and there is no fragment to drop.
            if (bytes == 0) return true;
            // A hole has a length but no data. Zero bytes are samples of 0.0, so a hole of 3,840
            // bytes becomes 10 ms of silence and later sound keeps its place in time.
            if (data) out.append(static_cast<const char*>(data), bytes);
            else out.append(bytes, '\0');  // a hole in the stream
            pa_stream_drop(stream_);
        }
    }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

// open must succeed before read_available is called, since that reads from the stream record()
// creates.
class PulseSoundStream final : public SoundStream {
public:
    bool open(const char* source) { return connection_.connect() && connection_.record(source); }
    bool read_available(std::string& out) override { return connection_.read_available(out); }

private:
    Connection connection_;
};

}  // namespace

std::unique_ptr<SoundStream> open_default_loopback() {
    auto capture = std::make_unique<PulseSoundStream>();
    // The server itself resolves this name to the monitor of its default sink, so no lookup is
    // needed first.
    if (!capture->open("@DEFAULT_MONITOR@")) return nullptr;
    return capture;
}

std::unique_ptr<SoundStream> open_named_source(const std::string& name) {
    // A NUL would name another source than the one asked for.
    if (name.empty() || name.find('\0') != std::string::npos) return nullptr;
    auto capture = std::make_unique<PulseSoundStream>();
    if (!capture->open(name.c_str())) return nullptr;
    return capture;
}

// Uses a connection of its own, closed again on return, and starts no recording.
std::expected<void, std::string> default_output_available() {
    Connection connection;
    if (!connection.connect()) return std::unexpected(std::string("no PulseAudio server"));
    if (connection.default_sink().empty()) return std::unexpected(std::string("no default output device"));
    return {};
}

}  // namespace platform
