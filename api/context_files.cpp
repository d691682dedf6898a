// kr_orrin_context_save and kr_orrin_context_load: a conversation's token
// history and key-value caches to a file and back (model/context_file.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api/instance.h"
#include "core/error_stack.h"
#include "core/platform_files.h"
#include "model/context_file.h"
#include "model/network.h"
#include "model/weights.h"

namespace {

constexpr error_descriptor_t ERROR_NO_HISTORY = {ERROR_CODE_BAD_STATE, nullptr};

// The checks both exports share, in order: the arguments, the network type,
// context caching. Fills `state` when they pass.
kr_status_t check_context_request(kr_orrin_t *object, const char *context_path, const char *unsupported,
                                  context_state_t *state) {
    if (!argument_given(object, "object") || !argument_given(context_path, "context_path")) {
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!network_context_state(object->network, state)) {
        error_stack_push(&ERROR_NOT_SUPPORTED, unsupported);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    if (!state->context_caching) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "This Orrin model doesn't have context caching enabled");
        return KR_STATUS_INVALID_ARGUMENT;
    }
    return KR_STATUS_SUCCESS;
}

}  // namespace

kr_status_t kr_orrin_context_save(kr_orrin_t *object, const char *context_path) {
    error_stack_begin();
    context_state_t state;
    kr_status_t status =
        check_context_request(object, context_path, "This Orrin model doesn't support `kr_orrin_context_save`", &state);
    if (status != KR_STATUS_SUCCESS) return status;
    // Nothing to save: refused before any file is touched, so an earlier
    // context file at the path stays as it was.
    if (*state.cached_length <= 0) {
        error_stack_push(&ERROR_NO_HISTORY);
        return KR_STATUS_INVALID_ARGUMENT;
    }
    // The file is written under a temporary name and put in the target's
    // place only when complete and on the device: a failed save, a process
    // killed while saving or a power loss never destroys a good file. A
    // symbolic link at the path stays a link: the file it names is the one
    // replaced (or created, when the link dangles), unless another user
    // planted it, or a link in a folder part, in a shared folder. The
    // replacement keeps the replaced file's owner, group and permission bits
    // as far as it may; a pipe, a device, or a file in a folder that takes
    // no temporary is written in place (core/platform_files.h).
    char *target = platform_follow_links(context_path);
    platform_replacement_t replacement;
    if (target == nullptr || !platform_replacement_begin(target, &replacement)) {
        // A file that stood for another by the time it was opened is not
        // written at all.
        const bool changed = target != nullptr && replacement.changed;
        free(target);
        error_stack_push(changed ? &ERROR_FILE_CHANGED : &ERROR_OPEN_FILE, context_path);
        return KR_STATUS_IO_ERROR;
    }
    free(target);
    status = save_context(object->network, &state, replacement.file);
    if (status == KR_STATUS_SUCCESS && !platform_replacement_flush(&replacement)) status = KR_STATUS_IO_ERROR;
    if (status != KR_STATUS_SUCCESS) {
        platform_replacement_abandon(&replacement);
    } else if (!platform_replacement_commit(&replacement)) {
        error_stack_push(&ERROR_OPEN_FILE, context_path);
        status = KR_STATUS_IO_ERROR;
    }
    if (status != KR_STATUS_SUCCESS) KR_TRACE("a48e4d6");
    return status;
}

kr_status_t kr_orrin_context_load(kr_orrin_t *object, const char *context_path) {
    error_stack_begin();
    context_state_t state;
    kr_status_t status =
        check_context_request(object, context_path, "This Orrin model doesn't support `kr_orrin_context_load`", &state);
    if (status != KR_STATUS_SUCCESS) return status;
    // Opened as a save names its file, so that every path a save writes
    // loads, and through no link a save would refuse to follow
    // (core/platform_files.h).
    FILE *file = platform_open_for_reading(context_path);
    if (file == nullptr) {
        error_stack_push(&ERROR_OPEN_FILE, context_path);
        return KR_STATUS_IO_ERROR;
    }
    int32_t type = 0;
    status = read_i32_field(file, &type);
    if (status == KR_STATUS_SUCCESS && type != object->network->type) {
        error_stack_push(&ERROR_ARGUMENT_INVALID, "context->type");
        status = KR_STATUS_INVALID_ARGUMENT;
    }
    if (status == KR_STATUS_SUCCESS) status = load_context(object->network, file);
    fclose(file);
    if (status != KR_STATUS_SUCCESS) {
        error_stack_push(&ERROR_NOT_SUPPORTED, "The context file is not a valid context for this model");
    }
    return status;
}
