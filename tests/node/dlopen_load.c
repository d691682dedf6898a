/* A plain C program without Node loads the library with every symbol bound
 * at load time (RTLD_NOW) and calls two general functions. The library is
 * also a Node.js add-on; its Node-API references must not stand in the way.
 *
 * Usage: kr_dlopen_test <path of libkr_orrin.so> */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef const char *(*version_fn)(void);
typedef int32_t (*list_fn)(char ***devices, int32_t *count);
typedef void (*free_list_fn)(char **devices, int32_t count);

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <library>\n", argv[0]);
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 1;
    }
    version_fn version = (version_fn)dlsym(library, "kr_orrin_version");
    list_fn list = (list_fn)dlsym(library, "kr_orrin_list_hardware_devices");
    free_list_fn free_list = (free_list_fn)dlsym(library, "kr_orrin_free_hardware_devices");
    if (version == NULL || list == NULL || free_list == NULL) {
        fprintf(stderr, "missing export: %s\n", dlerror());
        return 1;
    }
    if (strcmp(version(), "2.1.0") != 0) {
        fprintf(stderr, "kr_orrin_version gave %s\n", version());
        return 1;
    }
    char **devices = NULL;
    int32_t count = 0;
    int32_t status = list(&devices, &count);
    if (status != 0 || count < 1 || strncmp(devices[0], "cpu:", 4) != 0) {
        fprintf(stderr, "kr_orrin_list_hardware_devices gave status %d and %d devices\n", status, count);
        return 1;
    }
    printf("%s: %s\n", version(), devices[0]);
    free_list(devices, count);
    /* Without Node the Node-API functions stay unbound. */
    if (dlsym(library, "napi_module_register") != NULL) {
        fprintf(stderr, "napi_module_register is bound in a program without Node\n");
        return 1;
    }
    dlclose(library);
    return 0;
}
