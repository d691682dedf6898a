// The OCR network (network type 16): the records of its body, the host-side
// geometry of its image input, and its destruction.
//
// The image side is two encoders in a row. A windowed encoder runs over
// patches (a patch convolution, a learned position table, blocks that attend
// within U x U windows or over the whole grid, with decomposed relative
// positions), then a convolution neck and two stride-2 downsampling
// convolutions. A query encoder appends one learned query per output cell and
// runs decoder-style layers under a mask (cells see all cells, a query sees
// the cells and the queries before it); the queries' final states, projected
// to the text width, are the image tokens. The text side is one decoder
// block followed by mixture-of-experts blocks, each with its key-value cache.
//
// A request places the image tokens of a global view (and, for an image
// larger than the tile size, of 2 to 6 tiles) inside a fixed six-token
// prompt and decodes greedily. The geometry functions below are pure
// functions of their inputs; every size they compute is at least 1 and is
// computed in 64 bits before it is narrowed.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/status.h"

struct device_context_t;
struct buffer_t;
struct weight_matrix_t;
struct rms_norm_t;
struct layer_norm_t;
struct rope_t;
struct mlp_t;
struct gated_mlp_t;
struct attention_t;
struct decoder_block_t;
struct moe_block_t;
struct kv_cache_t;
struct linear_layer_t;
struct image_normalization_t;
struct prefill_progress_t;

// The six ids of the OCR prompt; the second is the place of the image tokens
// and is not itself run.
#define OCR_PROMPT_ID_COUNT 6
extern const int32_t OCR_PROMPT_IDS[OCR_PROMPT_ID_COUNT];
// The largest prompt id: the embedding and the vocabulary must cover it.
#define OCR_LARGEST_PROMPT_ID 128815

// Tile grids (columns, rows) tried for a large image, in order.
#define OCR_TILE_GRID_COUNT 13
extern const int32_t OCR_TILE_GRIDS[OCR_TILE_GRID_COUNT][2];

// Rows of the image step besides the image tokens: the first prompt id and
// the four after the image.
#define OCR_PROMPT_ROWS 5

struct ocr_image_params_t {
    int32_t global_width;   // width of the global view, >= 1
    int32_t global_height;  // height of the global view, >= 1
    int32_t tile_size;      // side of a tile; larger images are tiled; >= 1
    image_normalization_t *normalization;
};

// Attention of the windowed encoder, with decomposed relative positions.
struct vision_attention_t {
    device_context_t *context;
    int32_t heads;
    int32_t kv_heads;
    int32_t head_dim;  // query rows / heads
    weight_matrix_t *key;
    weight_matrix_t *query;
    weight_matrix_t *value;
    weight_matrix_t *output;
    buffer_t *rel_pos_h;  // rel_pos_h_rows x head_dim float32
    int32_t rel_pos_h_rows;
    buffer_t *rel_pos_w;  // rel_pos_w_rows x head_dim float32
    int32_t rel_pos_w_rows;
};

struct ocr_window_layer_t {
    device_context_t *context;
    int32_t dim;
    int32_t window;  // U x U windows; 0: the whole grid
    layer_norm_t *norm1;
    vision_attention_t *attention;
    layer_norm_t *norm2;
    mlp_t *mlp;  // GELU (erf form)
};

struct ocr_neck_t {
    device_context_t *context;
    int32_t dim1;
    int32_t dim2;
    linear_layer_t *conv1;  // stride 1, padding 0
    layer_norm_t *norm1;    // over channels
    linear_layer_t *conv2;  // stride 1, padding 1
    layer_norm_t *norm2;    // over channels
};

struct ocr_downsampler_t {
    device_context_t *context;
    linear_layer_t *conv1;  // stride 2, padding 1
    linear_layer_t *conv2;  // stride 2, padding 1
};

struct ocr_window_encoder_t {
    device_context_t *context;
    int32_t dim;
    int32_t layer_count;
    int32_t grid_height;  // truncated square root of the position table's rows
    int32_t grid_width;   // position rows / grid_height
    linear_layer_t *patch_embed;
    buffer_t *position_table;  // rows x dim float32
    ocr_window_layer_t **layers;
    ocr_neck_t *neck;
    ocr_downsampler_t *downsampler;
};

struct ocr_query_layer_t {
    device_context_t *context;
    int32_t dim;
    rms_norm_t *norm1;
    attention_t *attention;
    rope_t *rope;
    rms_norm_t *norm2;
    gated_mlp_t *mlp;  // SiLU
};

struct ocr_query_encoder_t {
    device_context_t *context;
    int32_t dim;
    int32_t layer_count;
    int32_t queries1_rows;
    int32_t queries2_rows;
    buffer_t *queries1;
    buffer_t *queries2;
    ocr_query_layer_t **layers;
    rms_norm_t *final_norm;
};

struct ocr_network_t {
    device_context_t *context;
    int32_t hidden_size;
    int32_t layer_count;
    int32_t query_dim;
    ocr_window_encoder_t *window_encoder;
    ocr_query_encoder_t *query_encoder;
    weight_matrix_t *projector;  // query_dim -> hidden_size
    buffer_t *separator;         // one hidden_size row
    weight_matrix_t *embedding;  // host
    decoder_block_t *first_block;
    moe_block_t **moe_blocks;  // [layer_count - 1]
    rope_t *first_rope;
    rope_t *moe_rope;
    rms_norm_t *final_norm;
    weight_matrix_t *output;
    ocr_image_params_t *image_params;
    int32_t position;
    kv_cache_t **caches;  // [layer_count]
};

// The window encoder's output for an image of height x width: the five
// convolutions (patch, neck 1 and 2, downsampler 1 and 2) applied in turn.
// Status 3 (nothing pushed) when an extent drops below 1.
kr_status_t ocr_encoder_output_size(const ocr_window_encoder_t *encoder, int32_t height, int32_t width,
                                    int32_t *channels, int32_t *out_height, int32_t *out_width);

// The tile grid of a width x height image for tiles of `tile_size`: false
// (no tiles) when the image is no larger than a tile in both extents;
// otherwise true with the grid of OCR_TILE_GRIDS whose column / row ratio
// is closest to width / height (an exact tie goes to the later grid only
// when the area exceeds 0.5 x tile_size^2 x columns^2).
bool ocr_choose_tile_grid(int32_t width, int32_t height, int32_t tile_size, int32_t *columns, int32_t *rows);

// The global view of a width x height image: the scaled size (each side at
// least 1, at most the view's) and its offset on the view's canvas.
struct ocr_global_view_t {
    int32_t width;
    int32_t height;
    int32_t left;
    int32_t top;
};
ocr_global_view_t ocr_global_view(int32_t width, int32_t height, int32_t global_width, int32_t global_height);

// The global view of a width x height RGB8 image as three float32 planes of
// global_height x global_width (the caller frees them): the image scaled by
// ocr_global_view and centred on a canvas of the normalisation's mean
// colour, then normalised. Sizes are checked before anything is allocated.
kr_status_t ocr_global_view_planes(const ocr_image_params_t *params, int32_t width, int32_t height,
                                   const uint8_t *image, float **planes);

// The image resized to (columns x tile_size) x (rows x tile_size) and cut
// into columns x rows tiles in row-major order, each as three normalised
// float32 planes, tile after tile (the caller frees them). Refused with 210
// and status 3 when the resized image or the planes would pass INT32_MAX
// bytes.
kr_status_t ocr_tile_planes(const ocr_image_params_t *params, int32_t width, int32_t height, const uint8_t *image,
                            int32_t columns, int32_t rows, float **planes);

// The generation limit of a request: the image step runs image_rows + 5
// rows from position 0; every generated token after the first adds one.
// Returns the number of tokens that may be generated (at most
// `requested`, -1 meaning no limit of its own) so the position stays below
// the context length, or 0 when the image step alone does not fit.
int64_t ocr_generation_limit(int64_t image_rows, int32_t requested, int32_t context_length);

// Reads the type-16 section after the network header into a new body with
// position 0. Besides the range of every value, refuses (210, status 3):
// layer_count < 2; image sides or a tile size below 1; a position, relative
// position, query or separator table without rows or of another width than
// the one it is added to; a query table longer than half the query
// encoder's positions; convolutions whose input channels are not the output
// channels before them (the patch convolution reads 3); a downsampler
// output other than query_dim; a projector other than query_dim ->
// hidden_size; attention and MLP matrices that do not map their width back.
// A short read gives 202 and status 2. `*out` is null on failure and
// everything built is freed.
kr_status_t read_ocr_network(FILE *file, device_context_t *context, int32_t hidden_size, int32_t layer_count,
                             int32_t context_length, int32_t heads, float norm_eps, float rope_base, int32_t kv_heads,
                             ocr_network_t **out);

// Fills q_len x k_len rows of head_dim float32 in `output` with the
// relative-position rows for every query-key offset: table row
// clamp(i a - j c + (k_len - 1) c) with a = max(1, k_len / q_len) and
// c = max(1, q_len / k_len), from a table of 2 max(q_len, k_len) - 1 rows;
// a table of another length is first resized linearly (half-pixel) to that
// length. Sizes below 1 or buffers past INT32_MAX bytes: 210, status 3.
kr_status_t gather_rel_pos(const vision_attention_t *attention, int32_t q_len, int32_t k_len, int32_t table_rows,
                           buffer_t *table, buffer_t *output);

// Attention within each of `windows` windows of window_height x
// window_width tokens (rows window after window, row-major inside a
// window): per head softmax(q k / sqrt(head_dim) + rel_h[ky] + rel_w[kx]) v,
// where the relative terms are the query's products with the gathered
// relative-position rows of the key's row ky and column kx. Input and output
// may be the same buffer. Sizes past the ops' int32 fields: 210, status 3.
kr_status_t vision_attention_forward(vision_attention_t *attention, int32_t windows, int32_t window_height,
                                     int32_t window_width, buffer_t *input, buffer_t *output);

// One window-encoder layer in place on x (count images of h1 x w1 rows of
// dim): x + attention(norm1(x)) = n, then n + mlp(norm2(n)).
kr_status_t ocr_window_layer_forward(ocr_window_layer_t *layer, int32_t count, int32_t h1, int32_t w1, buffer_t *x);

// Encodes `count` normalised images of height x width (channel-major, three
// planes per image, one after another in `images`) into count x tokens rows
// of hidden_size float32 in `output`, image after image. out_height,
// out_width must be ocr_encoder_output_size of height x width and tokens
// their product (else 101, status 3); a grid whose cell count is neither
// query table's gives 111, status 3. With a progress record, each window
// layer reports one step of the current stage. Buffers past INT32_MAX
// bytes: 210, status 3.
kr_status_t ocr_encode_images(ocr_network_t *body, prefill_progress_t *progress, int32_t height, int32_t width,
                              int32_t count, buffer_t *images, int32_t out_height, int32_t out_width, int32_t tokens,
                              buffer_t *output);

// Frees the body and everything it holds (in reverse order of reading).
// Null is ignored; partly built bodies are fine.
void destroy_ocr_network(ocr_network_t *body);
