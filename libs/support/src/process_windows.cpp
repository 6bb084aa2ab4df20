// Child processes on Windows: CreateProcessW with an explicit list of the handles the child inherits (its
// standard handles and the held one, nothing else), a command line quoted so the child's C runtime reads back
// the same arguments, and a job object that ends every child when the program ends.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "process_internal.hpp"
#include "support/files.hpp"
#include "support/utf16.hpp"

namespace support {
namespace {

std::unexpected<std::string> failure(DWORD code) { return std::unexpected(os_error_text(static_cast<int>(code))); }
std::unexpected<std::string> last_failure() { return failure(GetLastError()); }

struct OwnedHandle {
    HANDLE h = nullptr;
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};

HANDLE handle_of(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The job every child joins. Nothing else holds its handle (it is not inheritable), so it closes when the
// program ends, whichever way, and the system then ends every child in it.
std::expected<HANDLE, std::string> children_job() {
    static std::mutex guard;
    static HANDLE job = nullptr;
    std::lock_guard lock(guard);
    if (job) return job;
    OwnedHandle made(CreateJobObjectW(nullptr, nullptr));
    if (!made.h) return last_failure();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return last_failure();
    job = made.release();  // held for the life of the program on purpose
    return job;
}

// An inheritable copy of `source` for one child; ours stays as it was.
std::expected<OwnedHandle, std::string> inheritable_copy(HANDLE source) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return last_failure();
    return std::expected<OwnedHandle, std::string>(std::in_place, copy);
}

std::expected<OwnedHandle, std::string> null_device(bool for_reading) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_failure();
    return std::expected<OwnedHandle, std::string>(std::in_place, h);
}

bool has_extension(std::wstring_view name) {
    const auto dot = name.find_last_of(L'.');
    return dot != std::wstring_view::npos && name.find_first_of(L"\\/", dot) == std::wstring_view::npos;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program's file: the name itself when it holds a folder, else the first folder of PATH that has it
// (never the current folder, which Windows would search first). ".exe" is added to a name without extension.
std::expected<std::wstring, std::string> find_program(const std::wstring& name) {
    auto variants = [](const std::wstring& path) {
        std::vector<std::wstring> out{path};
        if (!has_extension(path)) out.insert(out.begin(), path + L".exe");
        return out;
    };
    std::vector<std::wstring> candidates;
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        candidates = variants(name);
    } else {
        const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
        std::wstring path(size, L'\0');
        path.resize(size ? GetEnvironmentVariableW(L"PATH", path.data(), size) : 0);
        std::wstring_view dirs(path);
        while (!dirs.empty()) {
            const auto semicolon = dirs.find(L';');
            std::wstring dir(dirs.substr(0, semicolon));
            dirs.remove_prefix(semicolon == std::wstring_view::npos ? dirs.size() : semicolon + 1);
            if (dir.empty()) continue;
            if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
            for (auto& c : variants(dir + name)) candidates.push_back(std::move(c));
        }
    }
    for (const auto& candidate : candidates) {
        if (!is_file(candidate)) continue;
        // A batch file would run under cmd.exe, which reads its command line by other rules than the ones
        // windows_command_line quotes for.
        auto lower = candidate;
        for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
        if (lower.ends_with(L".bat") || lower.ends_with(L".cmd")) return failure(ERROR_BAD_EXE_FORMAT);
        return candidate;
    }
    return failure(ERROR_FILE_NOT_FOUND);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring_view name_of(std::wstring_view entry) {
    // "=C:=C:\\dir" entries (a drive's current folder) keep their leading "=" in the name.
    return entry.substr(0, entry.find(L'=', 1));
}

// Our environment with `extra` ("NAME=value") in place of the same names, sorted by name without regard to
// case, as Windows expects of a block.
std::expected<std::wstring, std::string> environment_block(const std::vector<std::string>& extra) {
    std::vector<std::wstring> entries;
    for (const auto& e : extra) {
        auto wide = to_utf16(e);
        if (!wide) return std::unexpected(wide.error());
        entries.push_back(std::move(*wide));
    }
    const std::size_t extras = entries.size();
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* e = current; e && *e; e += wcslen(e) + 1) {
        std::wstring_view entry(e);
        bool replaced = false;
        for (std::size_t i = 0; i < extras && !replaced; ++i) replaced = same_name(name_of(entries[i]), name_of(entry));
        if (!replaced) entries.emplace_back(entry);
    }
    if (current) FreeEnvironmentStringsW(current);
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const auto na = name_of(a), nb = name_of(b);
        return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

ExitStatus exit_status_of(HANDLE process) {
    DWORD code = 0;
    ExitStatus s;
    if (GetExitCodeProcess(process, &code)) s.code = static_cast<int>(code);
    return s;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)), status_(std::exchange(o.status_, std::nullopt)),
      process_(std::exchange(o.process_, nullptr)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        if (process_) CloseHandle(process_);
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
        process_ = std::exchange(o.process_, nullptr);
    }
    return *this;
}

Child::~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (process_) CloseHandle(process_);
}

std::expected<void, std::string> Child::write_stdin(std::string_view bytes) {
    const HANDLE h = handle_of(in_);
    if (h == INVALID_HANDLE_VALUE) return failure(ERROR_INVALID_HANDLE);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return last_failure();
        done += n;
    }
    return {};
}

long read_descriptor(int fd, char* data, unsigned size) { return ::_read(fd, data, size); }

void close_descriptor(int fd) { ::_close(fd); }

std::string Child::read_all_stdout() {
    std::string out;
    const HANDLE h = handle_of(out_);
    if (h == INVALID_HANDLE_VALUE) return out;
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_) return status_;
    if (!process_) return std::nullopt;
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) status_ = exit_status_of(process_);
    return status_;
}

ExitStatus Child::wait() {
    if (status_) return *status_;
    if (!process_) return ExitStatus{};
    WaitForSingleObject(process_, INFINITE);
    status_ = exit_status_of(process_);
    return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds) {
    if (auto s = try_wait()) return s;
    if (!process_) return std::nullopt;
    // The process handle is signalled the moment the process ends; INFINITE is one more than the longest wait.
    const auto ms = std::clamp<long long>(limit.count(), 0, static_cast<long long>(INFINITE) - 1);
    if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) return try_wait();
    return std::nullopt;
}

void Child::kill() {
    if (process_ && !status_) TerminateProcess(process_, 1);
}

std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return failure(ERROR_INVALID_PARAMETER);
    if (auto refused = refuse_nul(argv, options)) return std::unexpected(*refused);
    auto line = windows_command_line(argv);
    if (!line) return std::unexpected(line.error());
    auto command = to_utf16(*line);
    if (!command) return std::unexpected(command.error());
    if (command->size() >= 32767) return failure(ERROR_FILENAME_EXCED_RANGE);  // the system's limit
    auto name = to_utf16(argv[0]);
    if (!name) return std::unexpected(name.error());
    auto program = find_program(*name);
    if (!program) return std::unexpected(program.error());
    auto environment = environment_block(options.env);
    if (!environment) return std::unexpected(environment.error());
    auto job = children_job();
    if (!job) return std::unexpected(job.error());

    // Our ends of the pipes are never inheritable; the child's ends are copied inheritable just below and
    // those copies closed once the child has them.
    OwnedHandle ours[3], theirs[3];
    const Stdio how[3] = {options.in, options.out, options.err};
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        if (i == 2 && options.err_to_out) continue;
        if (how[i] == Stdio::pipe) {
            HANDLE read = nullptr, write = nullptr;
            if (!CreatePipe(&read, &write, nullptr, 0)) return last_failure();
            OwnedHandle r(read), w(write);
            auto copy = inheritable_copy(i == 0 ? r.h : w.h);
            if (!copy) return std::unexpected(copy.error());
            ours[i].h = (i == 0 ? w : r).release();
            theirs[i].h = copy->release();
        } else if (how[i] == Stdio::null) {
            auto device = null_device(i == 0);
            if (!device) return std::unexpected(device.error());
            theirs[i].h = device->release();
        } else {
            const HANDLE mine = GetStdHandle(standard[i]);
            if (mine && mine != INVALID_HANDLE_VALUE) {
                auto copy = inheritable_copy(mine);
                if (copy) theirs[i].h = copy->release();  // a handle that cannot be copied is left out
            }
        }
    }
    OwnedHandle held;
    if (options.hold_fd >= 0) {
        const HANDLE h = handle_of(options.hold_fd);
        if (h == INVALID_HANDLE_VALUE) return failure(ERROR_INVALID_HANDLE);
        auto copy = inheritable_copy(h);
        if (!copy) return std::unexpected(copy.error());
        held.h = copy->release();
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = theirs[0].h;
    info.StartupInfo.hStdOutput = theirs[1].h;
    info.StartupInfo.hStdError = options.err_to_out ? theirs[1].h : theirs[2].h;
    std::vector<HANDLE> inherited;
    for (HANDLE h : {theirs[0].h, theirs[1].h, theirs[2].h, held.h}) {
        if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
    }
    std::vector<char> attributes_storage;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes_storage.resize(size);
        info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_storage.data());
        if (!InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size)) return last_failure();
        if (!UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD code = GetLastError();
            DeleteProcThreadAttributeList(info.lpAttributeList);
            return failure(code);
        }
    }
    const std::wstring folder = options.cwd ? options.cwd->native() : std::wstring();
    PROCESS_INFORMATION created{};
    // Suspended until it is in the job, so not even its first instruction runs outside it.
    const BOOL started = CreateProcessW(
        program->c_str(), command->data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
            (options.nice > 0 ? BELOW_NORMAL_PRIORITY_CLASS : 0),
        environment->data(), options.cwd ? folder.c_str() : nullptr, &info.StartupInfo, &created);
    const DWORD start_error = GetLastError();
    if (info.lpAttributeList) DeleteProcThreadAttributeList(info.lpAttributeList);
    if (!started) return failure(start_error);
    OwnedHandle process(created.hProcess), thread(created.hThread);
    if (!AssignProcessToJobObject(*job, process.h)) {
        const DWORD code = GetLastError();
        TerminateProcess(process.h, 1);
        return failure(code);
    }
    ResumeThread(thread.h);

    Child child;
    child.pid_ = static_cast<pid_t>(created.dwProcessId);
    child.process_ = process.release();
    const int modes[3] = {_O_WRONLY | _O_BINARY, _O_RDONLY | _O_BINARY, _O_RDONLY | _O_BINARY};
    int* fds[3] = {&child.in_, &child.out_, &child.err_};
    for (int i = 0; i < 3; ++i) {
        if (!ours[i].h) continue;
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(ours[i].h), modes[i]);
        if (fd >= 0) {
            ours[i].release();
            *fds[i] = fd;
        }
    }
    return child;
}

void read_both_to_end(Child& child, std::string& out, std::string& err) {
    // Anonymous pipes cannot be waited on together: standard error drains on a thread of its own.
    const HANDLE err_pipe = handle_of(child.stderr_fd());
    std::thread drain([&] {
        char buf[8192];
        DWORD n = 0;
        while (ReadFile(err_pipe, buf, sizeof buf, &n, nullptr) && n > 0) err.append(buf, n);
    });
    out = child.read_all_stdout();
    drain.join();
}

void ignore_sigpipe() {}

}  // namespace support
