// Command-line front end of the library, using only its exported interface.
//
// Prints the compute devices this build can use and the status names.
#include <stdio.h>

#include "api/kr_orrin.h"

namespace {

void print_error_stack() {
    char **messages = nullptr;
    int32_t depth = 0;
    if (kr_get_error_stack(&messages, &depth) != KR_STATUS_SUCCESS && messages == nullptr) return;
    for (int32_t i = 0; i < depth; i++) fprintf(stderr, "  %s\n", messages[i]);
    kr_free_error_stack(messages);
}

}  // namespace

int main() {
    char **devices = nullptr;
    int32_t count = 0;
    kr_status_t status = kr_orrin_list_hardware_devices(&devices, &count);
    if (status != KR_STATUS_SUCCESS) {
        fprintf(stderr, "listing devices failed: %s\n", kr_status_to_string(status));
        print_error_stack();
        return 1;
    }
    printf("Compute devices:\n");
    for (int32_t i = 0; i < count; i++) printf("  %s\n", devices[i]);
    kr_orrin_free_hardware_devices(devices, count);

    printf("Status codes:\n");
    for (kr_status_t s = 0; kr_status_to_string(s) != nullptr; s++) printf("  %d %s\n", s, kr_status_to_string(s));
    return 0;
}
