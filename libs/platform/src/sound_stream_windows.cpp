// Sound devices on Windows: WASAPI loopback on the default render endpoint (console role), or a capture
// endpoint, in shared mode, converted by the audio engine to 32-bit float stereo at 48 kHz. COM is joined as a multi-threaded apartment
// on the calling thread (the result is ignored: a thread already in COM keeps its apartment).
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>
#include <propsys.h>

#include "support/utf16.hpp"

#include "platform/sound_stream.hpp"

namespace platform {

namespace {

// Releases a COM object when it goes out of scope.
template <class T>
class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T** out() {
        reset();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, spelt out so no extra import library (ksuser) is needed for one GUID.
const GUID subtype_ieee_float = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const CLSID clsid_enumerator = __uuidof(MMDeviceEnumerator);
const IID iid_enumerator = __uuidof(IMMDeviceEnumerator);
const IID iid_audio_client = __uuidof(IAudioClient);
const IID iid_capture_client = __uuidof(IAudioCaptureClient);
// PKEY_Device_FriendlyName, spelt out for the same reason.
const PROPERTYKEY key_friendly_name = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

bool default_render_endpoint(Com<IMMDevice>& device) {
    Com<IMMDeviceEnumerator> enumerator;
    if (FAILED(::CoCreateInstance(clsid_enumerator, nullptr, CLSCTX_ALL, iid_enumerator,
                                  reinterpret_cast<void**>(enumerator.out()))))
        return false;
    return SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.out()));
}

// The active capture endpoint whose friendly name is `name` (the name DirectShow lists for it).
bool capture_endpoint_named(const std::wstring& name, Com<IMMDevice>& device) {
    Com<IMMDeviceEnumerator> enumerator;
    if (FAILED(::CoCreateInstance(clsid_enumerator, nullptr, CLSCTX_ALL, iid_enumerator,
                                  reinterpret_cast<void**>(enumerator.out()))))
        return false;
    Com<IMMDeviceCollection> all;
    if (FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, all.out()))) return false;
    UINT count = 0;
    if (FAILED(all->GetCount(&count))) return false;
    for (UINT i = 0; i < count; ++i) {
        Com<IMMDevice> candidate;
        if (FAILED(all->Item(i, candidate.out()))) continue;
        Com<IPropertyStore> properties;
        if (FAILED(candidate->OpenPropertyStore(STGM_READ, properties.out()))) continue;
        PROPVARIANT value;
        PropVariantInit(&value);
        bool same = false;
        if (SUCCEEDED(properties->GetValue(key_friendly_name, &value)) && value.vt == VT_LPWSTR)
            same = name == value.pwszVal;
        PropVariantClear(&value);
        if (same) {
            *device.out() = candidate.get();
            candidate.get()->AddRef();
            return true;
        }
    }
    return false;
}

class WasapiSoundStream final : public SoundStream {
public:
    ~WasapiSoundStream() override {
        if (started_) client_->Stop();
    }

    // The default output's sound (loopback), or the capture endpoint named `source`.
    bool open(const std::wstring* source = nullptr) {
        Com<IMMDevice> device;
        if (source ? !capture_endpoint_named(*source, device) : !default_render_endpoint(device)) return false;
        if (FAILED(device->Activate(iid_audio_client, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client_.out()))))
            return false;
        WAVEFORMATEXTENSIBLE format{};
        format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        format.Format.nChannels = 2;
        format.Format.nSamplesPerSec = 48000;
        format.Format.nAvgBytesPerSec = 384000;
        format.Format.nBlockAlign = 8;
        format.Format.wBitsPerSample = 32;
        format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        format.Samples.wValidBitsPerSample = 32;
        format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        format.SubFormat = subtype_ieee_float;
        const DWORD flags = (source ? 0 : AUDCLNT_STREAMFLAGS_LOOPBACK) | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                            AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
        // A 2 s buffer (in 100 ns units): what arrives while the reading thread is held up is kept, not lost.
        if (FAILED(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 20'000'000, 0,
                                       reinterpret_cast<WAVEFORMATEX*>(&format), nullptr)))
            return false;
        if (FAILED(client_->GetService(iid_capture_client, reinterpret_cast<void**>(capture_.out())))) return false;
        if (FAILED(client_->Start())) return false;
        started_ = true;
        return true;
    }

    bool read_available(std::string& out) override {
        while (true) {
            UINT32 frames = 0;
            if (FAILED(capture_->GetNextPacketSize(&frames))) return false;
            if (frames == 0) return true;
            BYTE* data = nullptr;
            DWORD flags = 0;
            if (FAILED(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return false;
            const std::size_t bytes = static_cast<std::size_t>(frames) * 8;
            if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) || !data) out.append(bytes, '\0');
            else out.append(reinterpret_cast<const char*>(data), bytes);
            if (FAILED(capture_->ReleaseBuffer(frames))) return false;
        }
    }

private:
    Com<IAudioClient> client_;
    Com<IAudioCaptureClient> capture_;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<SoundStream> open_default_loopback() {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto capture = std::make_unique<WasapiSoundStream>();
    if (!capture->open()) return nullptr;
    return capture;
}

std::unique_ptr<SoundStream> open_named_source(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return nullptr;
    auto wide = support::to_utf16(name);
    if (!wide) return nullptr;
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto capture = std::make_unique<WasapiSoundStream>();
    if (!capture->open(&*wide)) return nullptr;
    return capture;
}

std::expected<void, std::string> default_output_available() {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Com<IMMDevice> device;
    if (!default_render_endpoint(device)) return std::unexpected(std::string("no default render endpoint"));
    return {};
}

}  // namespace platform
