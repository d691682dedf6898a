// The Windows platform layer and the Direct3D 12 device, adapter and memory
// operations on Wine's real DXGI and Direct3D 12. Prints one line per check
// ("ok", "FAIL", or "skip" for one this machine cannot run), then the counts
// as "N run, P passed, S skipped, F failed", and exits non-zero when one
// fails. With the argument refused-cuda-device,
// run beside the CUDA module stand-in that refuses its listed device, it
// checks the GPU routes there instead.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/kr_orrin.h"
#include "backends/d3d12/d3d12_backend.h"
#include "core/cpu/cpu_device.h"
#include "core/device_select.h"
#include "core/error_stack.h"
#include "core/platform.h"
#include "core/platform_files.h"
#include "platform/windows/windows_platform.h"

#include <delayimp.h>

namespace {

int passed = 0;
int failures = 0;
int skipped = 0;

void check(bool condition, const char *what) {
    printf("%s %s\n", condition ? "ok  " : "FAIL", what);
    if (condition) {
        passed++;
    } else {
        failures++;
    }
}

// A check that does not apply on this machine, and why.
void skip(const char *what, const char *why) {
    printf("skip %s: %s\n", what, why);
    skipped++;
}

std::vector<std::string> messages() {
    char **stack = nullptr;
    int32_t depth = 0;
    std::vector<std::string> lines;
    if (kr_get_error_stack(&stack, &depth) == KR_STATUS_SUCCESS) {
        for (int32_t i = 0; i < depth; i++) lines.emplace_back(stack[i]);
        kr_free_error_stack(stack);
    }
    error_stack_begin();
    return lines;
}

bool has_code(const std::vector<std::string> &lines, const char *code) {
    for (const std::string &line : lines) {
        if (line.find(code) != std::string::npos) return true;
    }
    return false;
}

void device_strings() {
    // Every processor group's processors.
    const int32_t processors = static_cast<int32_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    check(platform_processor_count() == processors, "the processor count takes every processor group");
    // The default halves the processors the process's affinity allows.
    const int32_t usable = platform_usable_processor_count();
    check(usable >= 1 && usable <= processors, "the usable processors are among the processors");
    const int32_t half = usable / 2 > 0 ? usable / 2 : 1;
    const std::string all = "cpu:" + std::to_string(processors);
    // More threads than processors run, oversubscribed; only the bound refuses.
    const std::string more = "cpu:" + std::to_string(processors + 1);
    const std::string too_many = "cpu:" + std::to_string(KR_ORRIN_MAX_CPU_THREADS + 1);
    struct {
        const char *text;
        kr_status_t status;
        int32_t threads;  // CPU thread count, or -1
    } cases[] = {{"", 0, half},     {"c", 0, half},  {"cpu:0", 0, half},         {"cpu:", 0, half},
                 {"cpu:-2", 0, 1},  {all.c_str(), 0, processors}, {more.c_str(), 0, processors + 1},
                 {too_many.c_str(), 3, -1},
                 {"cpux", 3, -1},   {"cpu:4x", 3, -1}};
    for (const auto &c : cases) {
        device_context_t *context = nullptr;
        const kr_status_t status = select_device(c.text, &context);
        const std::vector<std::string> lines = messages();
        std::string what = std::string("select_device(\"") + c.text + "\")";
        check(status == c.status, (what + " status").c_str());
        if (c.threads >= 0) {
            check(context != nullptr && context->backend_kind == BACKEND_CPU &&
                      static_cast<cpu_device_t *>(context->backend)->thread_count == c.threads,
                  (what + " threads").c_str());
        }
        if (strcmp(c.text, "cpux") == 0) check(has_code(lines, "00000322"), "cpux pushes 802");
        if (strcmp(c.text, "cpu:4x") == 0) check(lines.empty(), "cpu:4x pushes nothing");
        if (c.text == too_many) check(has_code(lines, "00000065"), "more threads than the bound pushes 101");
        device_context_destroy(context);
    }
    // "g" and "gpu:9": the CUDA module finds no driver, Direct3D 12 has no
    // adapter 9.
    device_context_t *context = nullptr;
    check(select_device("gpu:9", &context) == KR_STATUS_INVALID_ARGUMENT, "gpu:9 is out of range");
    const std::vector<std::string> lines = messages();
    check(has_code(lines, "0000012C") && has_code(lines, "00000065"), "gpu:9 pushes 300 and 101");
    // "best" with both GPU routes failing ends on the CPU with the GPU
    // attempt's messages kept.
    char **names = nullptr;
    int32_t count = 0;
    d3d12_list_devices(&names, &count);
    d3d12_free_device_list(names, count);
    messages();
    if (count == 0) {
        check(select_device("best", &context) == KR_STATUS_SUCCESS, "best succeeds");
        check(context != nullptr && context->backend_kind == BACKEND_CPU, "best ends on the CPU");
        check(has_code(messages(), "0000012C"), "best keeps the GPU messages");
        device_context_destroy(context);
    } else {
        skip("best ends on the CPU with the GPU messages kept", "an adapter qualifies for Direct3D 12");
    }
}

// A process whose affinity allows one processor uses one, defaults to one
// thread, and yields in a pool of two; its own affinity comes back after.
void affinity() {
    HANDLE process = GetCurrentProcess();
    const int32_t usable_before_affinity = platform_usable_processor_count();
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(process, &process_mask, &system_mask) || (process_mask & system_mask) == 0) {
        check(false, "the process's affinity mask reads");
        return;
    }
    const DWORD_PTR lowest = process_mask & (~process_mask + 1);
    const bool confined = SetProcessAffinityMask(process, lowest) != 0;
    check(confined, "the process's affinity narrows to one processor");
    if (!confined) return;
    check(platform_usable_processor_count() == 1, "one processor of the affinity is usable");
    device_context_t *context = nullptr;
    check(select_device("cpu", &context) == KR_STATUS_SUCCESS &&
              static_cast<cpu_device_t *>(context->backend)->thread_count == 1,
          "cpu on one usable processor runs one thread");
    device_context_destroy(context);
    context = nullptr;
    check(select_device("cpu:2", &context) == KR_STATUS_SUCCESS &&
              static_cast<cpu_device_t *>(context->backend)->pool_flags == PTHREADPOOL_FLAG_YIELD_WORKERS,
          "two threads on one usable processor yield");
    device_context_destroy(context);
    messages();
    check(SetProcessAffinityMask(process, process_mask) != 0, "the process's affinity comes back");
    check(platform_usable_processor_count() == usable_before_affinity, "the usable processors come back");
}

// Writes `text` to a file of a wide name.
bool make_file(const wchar_t *name, const char *text, const char *what) {
    FILE *made = _wfopen(name, L"wb");
    check(made != nullptr, what);
    if (made == nullptr) return false;
    fputs(text, made);
    fclose(made);
    return true;
}

// The first bytes of an open file, which is closed ("" for null).
std::string read_and_close(FILE *file) {
    char text[16] = {};
    if (file == nullptr) return "";
    fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    return text;
}

void utf8_file_names() {
    const wchar_t wide_name[] = L"orrin_t\u00e9st_\u00f1\u4e2d.txt";
    if (!make_file(wide_name, "hello", "test file created")) return;
    FILE *file = open_file_utf8("orrin_t\xc3\xa9st_\xc3\xb1\xe4\xb8\xad.txt", "rb");
    check(file != nullptr, "open_file_utf8 opens a non-ASCII name");
    check(read_and_close(file) == "hello", "open_file_utf8 reads the file");
    check(open_file_utf8("orrin_missing_\xc3\xa9.txt", "rb") == nullptr, "a missing file gives null");
    _wremove(wide_name);
}

// Whether a file of this wide name exists.
bool exists(const wchar_t *name) { return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES; }

// The names of the form of the replacements' temporaries in the current
// folder, sorted.
std::vector<std::wstring> temporaries_here() {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L".kr_orrin-*", &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.push_back(found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// Writes `text` through a replacement of `target` and commits it.
bool replace_with(const char *target, const char *text) {
    platform_replacement_t replacement;
    if (!platform_replacement_begin(target, &replacement)) return false;
    fputs(text, replacement.file);
    if (!platform_replacement_flush(&replacement)) {
        platform_replacement_abandon(&replacement);
        return false;
    }
    return platform_replacement_commit(&replacement);
}

// The context writer's steps on a non-ASCII name: a temporary file beside
// the target, named by its whole path in the long-path form, put in place
// of an existing file, then read back; an abandoned replacement removes its
// temporary file and keeps the target.
void utf8_replace() {
    const char *target = "orrin_c\xc3\xb6ntext_\xe4\xb8\xad.ctx";
    const wchar_t wide_target[] = L"orrin_c\u00f6ntext_\u4e2d.ctx";
    if (!make_file(wide_target, "old", "existing target created")) return;
    platform_replacement_t replacement;
    check(platform_replacement_begin(target, &replacement) && replacement.temporary != nullptr,
          "a temporary file beside a non-ASCII name");
    if (replacement.file == nullptr) return;
    const std::string temporary = replacement.temporary;
    check(strncmp(temporary.c_str(), "\\\\?\\", 4) == 0, "the temporary is named in the long-path form");
    fputs("new", replacement.file);
    check(platform_replacement_flush(&replacement), "the temporary is written through");
    check(platform_replacement_commit(&replacement), "the temporary file replaces the existing target");
    check(platform_open_file(temporary.c_str(), "rb") == nullptr, "the temporary name is gone");
    check(read_and_close(platform_open_file(target, "rb")) == "new", "the target holds the new contents");
    if (platform_replacement_begin(target, &replacement)) {
        const std::string abandoned = replacement.temporary;
        fputs("abandoned", replacement.file);
        platform_replacement_abandon(&replacement);
        check(platform_open_file(abandoned.c_str(), "rb") == nullptr, "an abandoned temporary file is gone");
        check(read_and_close(platform_open_file(target, "rb")) == "new", "an abandoned replacement keeps the target");
    } else {
        check(false, "a second replacement begins");
    }

    // The replaced file's attributes stay with the new one.
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    SetFileAttributesW(wide_target, kept);
    check((GetFileAttributesW(wide_target) & kept) == kept, "the target is hidden, system and archive");
    check(replace_with(target, "attributes"), "a hidden system file is replaced");
    check((GetFileAttributesW(wide_target) & kept) == kept, "the replacement keeps hidden, system and archive");
    check(read_and_close(platform_open_file(target, "rb")) == "attributes", "the hidden file holds the new contents");

    // A read-only file is refused as fopen(path, "wb") refuses it, and
    // keeps its contents; no temporary is left. The folder may hold
    // temporaries of other processes, which a refused replacement leaves
    // alone: only what it adds counts.
    SetFileAttributesW(wide_target, FILE_ATTRIBUTE_READONLY);
    const std::vector<std::wstring> before = temporaries_here();
    check(!platform_replacement_begin(target, &replacement), "a read-only file is refused");
    check(read_and_close(platform_open_file(target, "rb")) == "attributes", "the read-only file keeps its contents");
    check(temporaries_here() == before, "a refused replacement leaves no temporary");
    SetFileAttributesW(wide_target, FILE_ATTRIBUTE_NORMAL);
    platform_remove_file(target);
    check(_wfopen(wide_target, L"rb") == nullptr, "the target is removed");

    // The temporary name does not grow with the target's: beside a 250-byte
    // name (255 is the limit) it is created and renamed over the target.
    const std::string long_name = "orrin_" + std::string(244, 'l');
    check(platform_replacement_begin(long_name.c_str(), &replacement), "a temporary file beside a 250-byte name");
    if (replacement.file == nullptr) return;
    fputs("long", replacement.file);
    check(platform_replacement_flush(&replacement), "the temporary beside a 250-byte name is written through");
    check(platform_replacement_commit(&replacement), "the temporary file takes the 250-byte name");
    check(read_and_close(platform_open_file(long_name.c_str(), "rb")) == "long", "the 250-byte name holds it");
    platform_remove_file(long_name.c_str());
}

// A target whose whole path has 259 characters, the most a path without the
// long-path prefix may have, is saved: its temporary, whose name is longer
// than the target's, is named in the long-path form. A device name is
// written in place.
void replace_at_the_path_limit() {
    wchar_t here[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, here);
    const size_t leaf = 5;  // "t.ctx"
    if (length == 0 || length + 2 + leaf >= 259) {
        check(false, "the current folder leaves room for a 259-character path");
        return;
    }
    const std::wstring folder(259 - length - 2 - leaf, L'f');
    const std::wstring wide_path = folder + L"\\t.ctx";
    check(CreateDirectoryW(folder.c_str(), nullptr) != 0, "a folder for a 259-character path");
    wchar_t whole[400];
    check(GetFullPathNameW(wide_path.c_str(), 400, whole, nullptr) == 259, "the target's whole path has 259 characters");
    make_file(wide_path.c_str(), "old", "_wfopen creates the 259-character path");
    const std::string path(folder.begin(), folder.end());
    check(replace_with((path + "\\t.ctx").c_str(), "new"), "a 259-character path is replaced");
    check(read_and_close(_wfopen(wide_path.c_str(), L"rb")) == "new", "the 259-character path holds the new contents");
    _wremove(wide_path.c_str());
    RemoveDirectoryW(folder.c_str());

    platform_replacement_t replacement;
    check(platform_replacement_begin("NUL", &replacement) && replacement.in_place && replacement.temporary == nullptr,
          "NUL is written in place");
    if (replacement.file != nullptr) {
        fputs("nothing", replacement.file);
        check(platform_replacement_flush(&replacement) && platform_replacement_commit(&replacement), "NUL is written");
    }
}

// Sets the last-write time of the file `name` to `hours` hours before this
// process started.
bool written_before_start(const std::wstring &name, int hours, const char *what) {
    FILETIME started, ended, kernel, user;
    HANDLE file = CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    bool set = file != INVALID_HANDLE_VALUE && GetProcessTimes(GetCurrentProcess(), &started, &ended, &kernel, &user);
    if (set) {
        ULARGE_INTEGER time = {{started.dwLowDateTime, started.dwHighDateTime}};
        time.QuadPart -= static_cast<uint64_t>(hours) * 3600 * 10000000;
        const FILETIME written = {time.LowPart, time.HighPart};
        set = SetFileTime(file, nullptr, nullptr, &written) != 0;
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    check(set, what);
    return set;
}

// A replacement removes the temporaries that ended processes left in its
// folder, and no other file: not one of a process still running (this one),
// not one held open by its writer, not a name of another form. A temporary
// named with the id of a running process (this one) that was last written
// long before that process started was left by an earlier holder of the id
// (the system hands ids out again) and is removed too.
void stale_temporaries() {
    // Windows' process ids are multiples of 4 far below this one.
    const DWORD ended = 2147483644;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, ended);
    check(process == nullptr && GetLastError() == ERROR_INVALID_PARAMETER, "no process has the id 2147483644");
    if (process != nullptr) CloseHandle(process);
    const std::wstring stale = L".kr_orrin-2147483644-0.tmp", held = L".kr_orrin-2147483644-1.tmp";
    const std::wstring running = L".kr_orrin-" + std::to_wstring(GetCurrentProcessId()) + L"-99999.tmp";
    const std::wstring reused = L".kr_orrin-" + std::to_wstring(GetCurrentProcessId()) + L"-99998.tmp";
    const std::wstring skewed = L".kr_orrin-" + std::to_wstring(GetCurrentProcessId()) + L"-99997.tmp";
    const std::wstring other = L".kr_orrin-2147483644-x.tmp";
    for (const std::wstring &name : {stale, held, running, reused, skewed, other}) {
        make_file(name.c_str(), "partial", "a temporary planted");
    }
    written_before_start(reused, 3, "a temporary of this process's id written 3 hours before it started");
    // Within the allowance for coarse file times and a file server's clock.
    written_before_start(skewed, 1, "a temporary of this process's id written 1 hour before it started");
    FILE *writer = _wfopen(held.c_str(), L"ab");
    check(writer != nullptr, "a planted temporary held open");
    check(replace_with("orrin_stale.ctx", "new"), "a replacement beside planted temporaries");
    check(!exists(stale.c_str()), "the temporary of an ended process is removed");
    check(exists(held.c_str()), "a temporary held open by its writer stays");
    check(exists(running.c_str()), "a temporary of a running process stays");
    check(!exists(reused.c_str()), "a temporary of an earlier process of this id is removed");
    check(exists(skewed.c_str()), "a temporary written 1 hour before the process of its id started stays");
    check(exists(other.c_str()), "a name of another form stays");
    if (writer != nullptr) fclose(writer);
    for (const std::wstring &name : {held, running, reused, skewed, other}) _wremove(name.c_str());
    platform_remove_file("orrin_stale.ctx");
}

void delay_load_hook() {
    struct {
        uint32_t notification;
        const char *name;
        bool answered;
    } cases[] = {{1, "node.exe", true},   {1, "NODE.EXE", true},  {1, "Node.Exe", true}, {1, "node.dll", false},
                 {1, "kernel32.dll", false}, {2, "node.exe", false}, {0, "node.exe", false}, {3, "node.exe", false}};
    for (const auto &c : cases) {
        DelayLoadInfo info = {};
        info.cb = sizeof(info);
        info.szDll = c.name;
        void *module = node_delay_load_hook(c.notification, &info);
        std::string what = std::string("hook ") + std::to_string(c.notification) + " " + c.name;
        check(c.answered ? module == GetModuleHandleA(nullptr) : module == nullptr, what.c_str());
    }
    // The delay-load routine reaches the hook through its notify pointer.
    DelayLoadInfo info = {};
    info.cb = sizeof(info);
    info.szDll = "node.exe";
    check(__pfnDliNotifyHook2 != nullptr &&
              reinterpret_cast<void *>(__pfnDliNotifyHook2(dliNotePreLoadLibrary, &info)) == GetModuleHandleA(nullptr),
          "the delay-load notify hook is installed");
}

// Wine's adapter is a software one of no particular maker; the device and
// memory operations run on it whatever its description says.
bool any_adapter(const d3d12_adapter_entry_t *entry) {
    printf("     adapter \"%ls\", unified memory %d\n", entry->desc.Description, entry->architecture.UMA);
    return true;
}

void direct3d12_memory() {
    IDXGIFactory4 *factory = nullptr;
    if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)))) {
        check(false, "CreateDXGIFactory1");
        return;
    }
    const int32_t adapters = d3d12_count_adapters(factory);
    int32_t kept = 0;
    d3d12_adapter_entry_t **entries = nullptr;
    check(d3d12_enumerate_adapters(factory, adapters, &kept, &entries) == KR_STATUS_SUCCESS, "adapters enumerated");
    printf("     %d adapter(s), %d kept\n", adapters, kept);
    for (int32_t i = 0; i < kept; i++) d3d12_release_adapter_entry(entries[i]);
    free(entries);
    check(kept == 0 || adapters > 0, "kept adapters are listed adapters");
    factory->Release();
    d3d12_adapter_filter = any_adapter;
    d3d12_feature_level = D3D_FEATURE_LEVEL_11_0;
    char **names = nullptr;
    int32_t count = 0;
    check(d3d12_list_devices(&names, &count) == KR_STATUS_SUCCESS && count == adapters, "listing shows the accepted adapters");
    for (int32_t i = 0; i < count; i++) printf("     %s\n", names[i]);
    d3d12_free_device_list(names, count);
    if (count == 0) {
        check(false, "an adapter to run on");
        return;
    }
    // The listed string selects the listed device: no CUDA device here, so
    // "gpu:0" is Direct3D 12 adapter 0, listed as "gpu:0".
    check(windows_d3d12_list_devices(&names, &count) == KR_STATUS_SUCCESS && count > 0 &&
              strncmp(names[0], "gpu:0 - ", 8) == 0,
          "the Windows listing numbers Direct3D 12 after CUDA");
    d3d12_free_device_list(names, count);
    device_context_t *selected = nullptr;
    check(select_device("gpu:0", &selected) == KR_STATUS_SUCCESS && selected != nullptr &&
              selected->backend_kind == BACKEND_D3D12,
          "gpu:0 selects Direct3D 12 adapter 0");
    device_context_destroy(selected);
    messages();
    d3d12_device_t *device = nullptr;
    check(d3d12_device_create(0, &device) == KR_STATUS_SUCCESS, "device created");
    if (device == nullptr) return;
    buffer_t *buffer = d3d12_buffer_alloc(device, 64, 0);
    check(buffer != nullptr, "buffer allocated");
    float values[16];
    for (int i = 0; i < 16; i++) values[i] = static_cast<float>(i);
    check(d3d12_buffer_write(device, buffer, values, 0, 64) == KR_STATUS_SUCCESS, "buffer written");
    float back[16] = {};
    check(d3d12_buffer_read(device, buffer, back, 0, 64) == KR_STATUS_SUCCESS && memcmp(back, values, 64) == 0,
          "buffer read back");
    float *mapped = static_cast<float *>(d3d12_buffer_map(device, buffer, true));
    check(mapped != nullptr && mapped[5] == 5.0f, "buffer mapped");
    if (mapped != nullptr) d3d12_buffer_unmap(device, buffer, false);
    check(d3d12_buffer_size(device, buffer) == 64, "buffer size");
    d3d12_buffer_free(device, buffer);
    check(d3d12_flush(device) == KR_STATUS_SUCCESS, "flush");
    d3d12_device_destroy(device);
}

bool accept_adapter(const d3d12_adapter_entry_t *) { return true; }

// Run beside the stand-in of a CUDA module that lists one device and refuses
// to create it (cuda_refused/: a GPU the kernels cannot run on, beside an
// adapter Direct3D 12 can use). The list shows the CUDA device as gpu:0 and
// the adapter as gpu:1; "gpu", "gpu:0", "gpu:1" and "best" each take that
// adapter, with the 300 of the refused CUDA creation on the stack. The
// module's own 822 (or 821) stays on the module's copy of the error stack.
void refused_cuda_device() {
    d3d12_adapter_filter = accept_adapter;
    d3d12_feature_level = D3D_FEATURE_LEVEL_11_0;
    char **names = nullptr;
    int32_t count = 0;
    bool cuda_listed = false;
    bool adapter_listed = false;
    check(kr_orrin_list_hardware_devices(&names, &count) == KR_STATUS_SUCCESS, "hardware devices listed");
    for (int32_t i = 0; i < count; i++) {
        printf("     %s\n", names[i]);
        if (strcmp(names[i], "gpu:0 - Refused GPU") == 0) cuda_listed = true;
        if (strncmp(names[i], "gpu:1 - ", 8) == 0) adapter_listed = true;
    }
    kr_orrin_free_hardware_devices(names, count);
    check(cuda_listed && adapter_listed, "the refused CUDA device is gpu:0, the adapter gpu:1");
    messages();
    // The adapter count decides where "gpu:N" runs out of adapters.
    d3d12_list_devices(&names, &count);
    d3d12_free_device_list(names, count);
    const std::string beyond = "gpu:" + std::to_string(1 + count);
    struct {
        const char *text;
        kr_status_t status;
        const char *messages;  // the codes on the stack afterwards
    } cases[] = {
        {"gpu", KR_STATUS_SUCCESS, "300"},
        {"gpu:0", KR_STATUS_SUCCESS, "300"},
        {"gpu:1", KR_STATUS_SUCCESS, "300"},
        {"best", KR_STATUS_SUCCESS, "300"},
        // Refused by the module (820 there), then no adapter -1.
        {"gpu:-1", KR_STATUS_INVALID_ARGUMENT, "300 101 300"},
        // Beyond the list: the module refuses the index (821 there), and the
        // adapter listed under it does not exist.
        {beyond.c_str(), KR_STATUS_INVALID_ARGUMENT, "300 101 300"},
    };
    for (const auto &c : cases) {
        device_context_t *context = nullptr;
        const kr_status_t status = select_device(c.text, &context);
        std::string codes;
        for (const std::string &line : messages()) {
            const size_t colon = line.find(':');
            const long code = colon >= 8 ? strtol(line.substr(colon - 8, 8).c_str(), nullptr, 16) : -1;
            codes += (codes.empty() ? "" : " ") + std::to_string(code);
        }
        const std::string what = std::string("select_device(\"") + c.text + "\")";
        std::string device = "no device";
        if (context != nullptr && context->backend_kind == BACKEND_D3D12) {
            device = "Direct3D 12 adapter " +
                     std::to_string(static_cast<d3d12_device_t *>(context->backend)->adapter_index);
        } else if (context != nullptr) {
            device = "backend kind " + std::to_string(context->backend_kind);
        }
        printf("     %s: status %d, %s, messages %s\n", what.c_str(), status, device.c_str(), codes.c_str());
        check(status == c.status, (what + " status").c_str());
        if (c.status == KR_STATUS_SUCCESS) {
            check(device == "Direct3D 12 adapter 0", (what + " takes Direct3D 12 adapter 0").c_str());
        }
        check(codes == c.messages, (what + " leaves " + c.messages).c_str());
        device_context_destroy(context);
    }
}

}  // namespace

// With the argument refused-cuda-device, only the checks beside a CUDA
// module that refuses its listed device run; otherwise all the others.
int main(int argc, char **argv) {
    windows_console_utf8();
    error_stack_begin();
    if (argc > 1 && strcmp(argv[1], "refused-cuda-device") == 0) {
        refused_cuda_device();
    } else {
        device_strings();
        affinity();
        utf8_file_names();
        utf8_replace();
        replace_at_the_path_limit();
        stale_temporaries();
        delay_load_hook();
        direct3d12_memory();
    }
    printf("%d run, %d passed, %d skipped, %d failed\n", passed + skipped + failures, passed, skipped, failures);
    return failures == 0 ? 0 : 1;
}
