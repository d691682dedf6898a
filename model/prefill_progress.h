// Progress of one image request (the vision-language prefill, the OCR image
// encoding and decoding), zero-filled by the request's creator.
//
// A stage sets progress_base to the current progress and progress_span to
// its share; after step k of its n steps it stores
// progress_base + progress_span x k / n and passes it to the callback.
#pragma once

#include <stdint.h>

struct prefill_progress_t {
    void (*progress_callback)(float progress, void *context);  // may be null
    void *progress_callback_context;
    float progress;       // last value reported, starts at 0
    float progress_base;  // progress when the current stage began
    float progress_span;  // share of the current stage
};

// Starts a stage of `span` percent at the current progress.
inline void prefill_progress_begin(prefill_progress_t *progress, float span) {
    progress->progress_base = progress->progress;
    progress->progress_span = span;
}

// Records step `step` of the stage's `steps` and reports it.
inline void prefill_progress_step(prefill_progress_t *progress, int32_t step, int32_t steps) {
    progress->progress = progress->progress_base +
                         progress->progress_span * static_cast<float>(step) / static_cast<float>(steps);
    if (progress->progress_callback != nullptr) {
        progress->progress_callback(progress->progress, progress->progress_callback_context);
    }
}
