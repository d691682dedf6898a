// The Windows platform layer and the Direct3D 12 device, adapter and memory
// operations on Wine's real DXGI and Direct3D 12. Prints one line per check
// and exits non-zero when one fails.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int failures = 0;

void check(bool condition, const char *what) {
    printf("%s %s\n", condition ? "ok  " : "FAIL", what);
    if (!condition) failures++;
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
    const int32_t half = processors / 2 > 0 ? processors / 2 : 1;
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
    }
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

// The context writer's steps on a non-ASCII name: a temporary file beside
// the target, renamed over an existing file, then read back; an abandoned
// replacement removes its temporary file and keeps the target.
void utf8_replace() {
    const char *target = "orrin_c\xc3\xb6ntext_\xe4\xb8\xad.ctx";
    const wchar_t wide_target[] = L"orrin_c\u00f6ntext_\u4e2d.ctx";
    if (!make_file(wide_target, "old", "existing target created")) return;
    platform_replacement_t replacement;
    check(platform_replacement_begin(target, &replacement) && replacement.temporary != nullptr,
          "a temporary file beside a non-ASCII name");
    if (replacement.file == nullptr) return;
    const std::string temporary = replacement.temporary;
    fputs("new", replacement.file);
    fclose(replacement.file);
    check(platform_replacement_commit(&replacement), "the temporary file replaces the existing target");
    check(platform_open_file(temporary.c_str(), "rb") == nullptr, "the temporary name is gone");
    check(read_and_close(platform_open_file(target, "rb")) == "new", "the target holds the new contents");
    if (platform_replacement_begin(target, &replacement)) {
        const std::string abandoned = replacement.temporary;
        fputs("abandoned", replacement.file);
        fclose(replacement.file);
        platform_replacement_abandon(&replacement);
        check(platform_open_file(abandoned.c_str(), "rb") == nullptr, "an abandoned temporary file is gone");
        check(read_and_close(platform_open_file(target, "rb")) == "new", "an abandoned replacement keeps the target");
    } else {
        check(false, "a second replacement begins");
    }
    platform_remove_file(target);
    check(_wfopen(wide_target, L"rb") == nullptr, "the target is removed");

    // The temporary name does not grow with the target's: beside a 250-byte
    // name (255 is the limit) it is created and renamed over the target.
    const std::string long_name = "orrin_" + std::string(244, 'l');
    check(platform_replacement_begin(long_name.c_str(), &replacement), "a temporary file beside a 250-byte name");
    if (replacement.file == nullptr) return;
    fputs("long", replacement.file);
    fclose(replacement.file);
    check(platform_replacement_commit(&replacement), "the temporary file takes the 250-byte name");
    check(read_and_close(platform_open_file(long_name.c_str(), "rb")) == "long", "the 250-byte name holds it");
    platform_remove_file(long_name.c_str());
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

}  // namespace

int main() {
    windows_console_utf8();
    error_stack_begin();
    device_strings();
    utf8_file_names();
    utf8_replace();
    delay_load_hook();
    direct3d12_memory();
    printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
