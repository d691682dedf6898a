// The promise-returning generation functions of the Node.js add-on:
// generate, generate_with_image and generate_ocr. Each reads its arguments
// on the JavaScript thread, runs the C call on a Node.js worker thread and
// carries streamed pieces and progress values back through thread-safe
// functions.
#pragma once

#include "platform/node/node_api_weak.h"

napi_value js_generate(napi_env env, napi_callback_info info);
napi_value js_generate_with_image(napi_env env, napi_callback_info info);
napi_value js_generate_ocr(napi_env env, napi_callback_info info);
