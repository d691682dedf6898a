// The small image-model files of the interface tests, also written for the
// Node.js add-on's tests (tests/node/write_image_models.cpp):
// - a vision-language model (type 17): the fixture of
//   reference_vision_language.h over the fixture tokenizer grown to the chat
//   template's ids;
// - OCR models (type 16) whose text side follows a table of successors
//   (tools/ocr_writer.h): each step's greedy token depends only on the
//   step's last token; the image step's last row is the prompt's last id, 16.
#pragma once

#include <stdint.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "model/ocr/ocr_network.h"
#include "tests/model/vision/reference_vision_language.h"
#include "tests/tokenizer/fixtures.h"
#include "tools/model_writer.h"
#include "tools/ocr_writer.h"

// Ids of the fixture tokenizer.
inline constexpr int32_t FIXTURE_EOS = 2;
inline constexpr int32_t FIXTURE_A = 10;  // "a"
inline constexpr int32_t OCR_LAST_PROMPT_ID = 16;

// The fixture tokenizer with as many entries as the vision-language
// embedding has rows; the added ones are never merged.
inline scored_section_t vision_language_tokenizer() {
    scored_section_t s = scored_bpe_fixture();
    for (int32_t id = static_cast<int32_t>(s.texts.size()); id < reference::VL_VOCAB; id++) {
        s.texts.push_back("<t" + std::to_string(id) + ">");
        s.scores.push_back(-INFINITY);
    }
    return s;
}

inline model_bytes_t vision_language_model_file(const reference::vl_fixture &fixture) {
    return assemble_model_file(model_header_fields_t{}, scored_section_bytes(vision_language_tokenizer()),
                               write_vision_language_section(fixture.desc));
}

// The fixture tokenizer, grown to cover the OCR prompt's ids.
inline const section_bytes_t &ocr_tokenizer() {
    static const section_bytes_t bytes = [] {
        scored_section_t s = scored_bpe_fixture();
        for (int32_t i = static_cast<int32_t>(s.texts.size()); i <= OCR_LARGEST_PROMPT_ID; i++) {
            s.texts.push_back("<f" + std::to_string(i) + ">");
            s.scores.push_back(0.0f);
        }
        return scored_section_bytes(s);
    }();
    return bytes;
}

// An OCR shape whose greedy successors are `successors` (every other token
// is followed by the end-of-sequence token).
inline ocr_shape_t ocr_model_shape(std::vector<std::pair<int32_t, int32_t>> successors,
                                   int32_t context_length = 64) {
    ocr_shape_t shape;
    // A narrow text side keeps the vocabulary-sized tables small.
    shape.hidden = 8;
    shape.projector_rows = 8;
    shape.separator_cols = 8;
    shape.vocab_rows = OCR_LARGEST_PROMPT_ID + 1;
    shape.context_length = context_length;
    shape.successors = std::move(successors);
    shape.otherwise_next = FIXTURE_EOS;
    return shape;
}

inline model_bytes_t ocr_model_file(const ocr_shape_t &shape) {
    return assemble_model_file(model_header_fields_t{}, ocr_tokenizer(), write_ocr_section(shape));
}
