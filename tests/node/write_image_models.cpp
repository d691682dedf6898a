// Writes the image-model files of the add-on's tests into the folder given
// as the only argument:
// - vision_language.ornm: the small vision-language model of the interface
//   tests (12 x 8 images stay at their size; 18 vision blocks and 3 text
//   layers report progress);
// - ocr.ornm: an OCR model whose greedy text is "a" repeated until its 1024
//   positions run out, so a request lasts until it is interrupted.
#include <stdio.h>

#include <string>

#include "tests/api/image_model_files.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const model_bytes_t vision_language = vision_language_model_file(reference::make_vl_fixture(31));
    const model_bytes_t ocr =
        ocr_model_file(ocr_model_shape({{OCR_LAST_PROMPT_ID, FIXTURE_A}, {FIXTURE_A, FIXTURE_A}}, 1024));
    if (!write_bytes_to_path(folder + "/vision_language.ornm", vision_language) ||
        !write_bytes_to_path(folder + "/ocr.ornm", ocr)) {
        fprintf(stderr, "cannot write the model files into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
