// Quantised matrix product kernels: the one-row path (gather, then one
// matrix-vector kernel per bit width) and the several-row path (gather into
// block-column-major order, decode the scale words, one tile kernel per bit
// width adding into a tiled accumulator, untile).
//
// Weights are intercept + slope * code per block; a block's contribution to
// output row r for an input row x is
//   intercept * (x0 + ... + x7) + slope * (code[r][0] * x0 + ... + code[r][7] * x7)
// over the block's eight permuted input columns. Every grid extent the
// launchers may clamp is walked with a stride of the launched extent.
#include "backends/cuda/kernels/kernel_common.cuh"

#include <stdint.h>

#include "backends/cuda/kernels/qmatmul_layout.cuh"

// Entry e is 2^(e - 35): the exponents of the scale words.
__constant__ float EXPONENT_GPU[32] = {
    0x1p-35f, 0x1p-34f, 0x1p-33f, 0x1p-32f, 0x1p-31f, 0x1p-30f, 0x1p-29f, 0x1p-28f,
    0x1p-27f, 0x1p-26f, 0x1p-25f, 0x1p-24f, 0x1p-23f, 0x1p-22f, 0x1p-21f, 0x1p-20f,
    0x1p-19f, 0x1p-18f, 0x1p-17f, 0x1p-16f, 0x1p-15f, 0x1p-14f, 0x1p-13f, 0x1p-12f,
    0x1p-11f, 0x1p-10f, 0x1p-9f,  0x1p-8f,  0x1p-7f,  0x1p-6f,  0x1p-5f,  0x1p-4f,
};

// A scale word: bit 15 sign, bits 10-14 exponent e, bits 0-9 mantissa m;
// (-1)^s * m * 2^(e - 35), exact in float.
__device__ inline float qmatmul_scale_value(uint16_t word) {
    const float magnitude = static_cast<float>(word & 0x3FFu) * EXPONENT_GPU[(word >> 10) & 31u];
    return (word & 0x8000u) ? -magnitude : magnitude;
}

// ---- One input row -----------------------------------------------------------

// g[i] = x[indices[i]] for i < k_columns.
__global__ void qmatmul_gather_input_kernel(const float *x, const int32_t *indices, float *g, int64_t k_columns) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < k_columns; i += stride) {
        g[i] = x[indices[i]];
    }
}

// Thread t of a block works on row t % 16 of block row 16 * X + t / 16 (X
// the grid column), over the block columns 4 * Y .. 4 * Y + 3 (Y the grid
// row), and adds its total to its output with one atomic addition. g, metas
// and blocks are advanced to the region of width B.
template <int B>
__device__ void qmatmul_matvec(const float *g, const uint16_t *metas, const uint8_t *blocks, int32_t nbc, int32_t nbr,
                               float *y) {
    const int r = threadIdx.x % 16;
    for (int64_t x_block = blockIdx.x; x_block * 16 < nbr; x_block += gridDim.x) {
        const int64_t h = x_block * 16 + threadIdx.x / 16;
        if (h >= nbr) continue;
        float total = 0.0f;
        for (int64_t y_block = blockIdx.y; y_block * 4 < nbc; y_block += gridDim.y) {
            for (int64_t k = y_block * 4; k < y_block * 4 + 4 && k < nbc; k++) {
                const int64_t entry = h * nbc + k;
                const float intercept = qmatmul_scale_value(metas[2 * entry]);
                const float slope = qmatmul_scale_value(metas[2 * entry + 1]);
                const qmatmul_row_t<B> row = qmatmul_load_row<B>(blocks + entry * 16 * B, r);
                const float *xk = g + 8 * k;
                float s = xk[0];
                for (int c = 1; c < 8; c++) s = s + xk[c];
                float d = 0.0f;
                for (int c = 0; c < 8; c++) d = d + static_cast<float>(qmatmul_row_code<B>(row, c)) * xk[c];
                total = (slope * d + intercept * s) + total;
            }
        }
        atomicAdd(y + 16 * h + r, total);
    }
}

#define KR_QMATMUL_MATVEC(B)                                                                                   \
    __global__ void qmatmul_matvec_b##B##_kernel(const float *g, const uint16_t *metas, const uint8_t *blocks, \
                                                 int32_t nbc, int32_t nbr, float *y) {                        \
        qmatmul_matvec<B>(g, metas, blocks, nbc, nbr, y);                                                      \
    }
KR_QMATMUL_MATVEC(1)
KR_QMATMUL_MATVEC(2)
KR_QMATMUL_MATVEC(3)
KR_QMATMUL_MATVEC(4)
KR_QMATMUL_MATVEC(5)
KR_QMATMUL_MATVEC(6)
KR_QMATMUL_MATVEC(7)
KR_QMATMUL_MATVEC(8)
#undef KR_QMATMUL_MATVEC

// ---- Several input rows --------------------------------------------------------

// G[((i / 8) * n + j) * 8 + i % 8] = x[j * k_columns + indices[i]]: input row
// j's permuted columns, grouped by block column.
__global__ void qmatmul_gather_input_columns_kernel(const float *x, const int32_t *indices, float *gathered,
                                                    int64_t k_columns, int32_t n) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t j = blockIdx.y; j < n; j += gridDim.y) {
        for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < k_columns; i += stride) {
            gathered[((i / 8) * n + j) * 8 + i % 8] = x[j * k_columns + indices[i]];
        }
    }
}

// decoded[i] = value of the i-th scale word.
__global__ void qmatmul_decode_metas_kernel(const uint16_t *metas, float *decoded, int64_t count) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += stride) {
        decoded[i] = qmatmul_scale_value(metas[i]);
    }
}

// Tiles of 16 block rows (256 outputs) by 64 input rows, 128 threads. Thread
// t owns QMATMUL_THREAD_BLOCK_ROWS block rows of the tile (local block rows
// t % 8 + 8 * i) and QMATMUL_THREAD_INPUTS input rows (from
// QMATMUL_THREAD_INPUTS * (t / 8)): 128 sums in registers. With two block
// rows by four input rows the values a thread reuses across the unrolled
// loops (its 32 inputs, one row's 8 codes) fit beside the sums without
// spilling; a block row by eight input rows does not. Per block column
// the tile's 64 x 8 inputs and its 16 blocks are staged in shared memory.
// After the last block column every sum is added to the accumulator,
// element (h, j, r) at (h * n + j) * 16 + r.
#define QMATMUL_TILE_BLOCK_ROWS 16
#define QMATMUL_TILE_ROWS 64
#define QMATMUL_TILE_THREADS 128
#define QMATMUL_THREAD_BLOCK_ROWS 2
#define QMATMUL_THREAD_INPUTS 4
// Input rows are staged with 4 floats of padding after every thread's group
// of rows, so the groups a warp reads at once sit in different banks.
#define QMATMUL_TILE_X_INDEX(j, c) ((j) * 8 + (c) + ((j) / QMATMUL_THREAD_INPUTS) * 4)
#define QMATMUL_TILE_X_FLOATS (QMATMUL_TILE_ROWS * 8 + (QMATMUL_TILE_ROWS / QMATMUL_THREAD_INPUTS) * 4)

template <int B>
__device__ void qmatmul_tile(const float *gathered, const float *decoded, const uint8_t *blocks, int32_t nbc,
                             int32_t nbr, int32_t n, float *accumulator) {
    __shared__ float xs[QMATMUL_TILE_X_FLOATS];
    // Aligned for the 8-bit rows, which are read as 64-bit words: a uint32_t
    // array alone is only 4-byte aligned, wherever the compiler places it.
    __shared__ __align__(8) uint32_t codes[QMATMUL_TILE_BLOCK_ROWS * 4 * B];
    const int t = threadIdx.x;
    const int first_input = QMATMUL_THREAD_INPUTS * (t / 8);
    const uint8_t *staged = reinterpret_cast<const uint8_t *>(codes);

    for (int64_t tile_x = blockIdx.x; tile_x * QMATMUL_TILE_BLOCK_ROWS < nbr; tile_x += gridDim.x) {
        for (int64_t tile_y = blockIdx.y; tile_y * QMATMUL_TILE_ROWS < n; tile_y += gridDim.y) {
            const int64_t h0 = tile_x * QMATMUL_TILE_BLOCK_ROWS;
            const int64_t j0 = tile_y * QMATMUL_TILE_ROWS;
            const int64_t rows_here = n - j0 < QMATMUL_TILE_ROWS ? n - j0 : QMATMUL_TILE_ROWS;

            float sum[QMATMUL_THREAD_BLOCK_ROWS][16][QMATMUL_THREAD_INPUTS];
#pragma unroll
            for (int a = 0; a < QMATMUL_THREAD_BLOCK_ROWS; a++) {
#pragma unroll
                for (int r = 0; r < 16; r++) {
#pragma unroll
                    for (int q = 0; q < QMATMUL_THREAD_INPUTS; q++) sum[a][r][q] = 0.0f;
                }
            }

            for (int64_t k = 0; k < nbc; k++) {
                __syncthreads();  // every thread is done with the previous column's data
                const float *column = gathered + (k * n + j0) * 8;
                for (int i = t; i < QMATMUL_TILE_ROWS * 8; i += QMATMUL_TILE_THREADS) {
                    xs[QMATMUL_TILE_X_INDEX(i / 8, i % 8)] = i / 8 < rows_here ? column[i] : 0.0f;
                }
                for (int i = t; i < QMATMUL_TILE_BLOCK_ROWS * 4 * B; i += QMATMUL_TILE_THREADS) {
                    const int64_t block_row = h0 + i / (4 * B);
                    codes[i] = block_row < nbr ? reinterpret_cast<const uint32_t *>(
                                                     blocks + (block_row * nbc + k) * 16 * B)[i % (4 * B)]
                                               : 0u;
                }
                __syncthreads();

                float s[QMATMUL_THREAD_INPUTS];
#pragma unroll
                for (int q = 0; q < QMATMUL_THREAD_INPUTS; q++) {
                    const float *xj = xs + QMATMUL_TILE_X_INDEX(first_input + q, 0);
                    float total = xj[0];
#pragma unroll
                    for (int c = 1; c < 8; c++) total = total + xj[c];
                    s[q] = total;
                }
#pragma unroll
                for (int a = 0; a < QMATMUL_THREAD_BLOCK_ROWS; a++) {
                    const int local = t % 8 + 8 * a;
                    if (h0 + local >= nbr) continue;
                    const int64_t entry = (h0 + local) * nbc + k;
                    const float intercept = decoded[2 * entry];
                    const float slope = decoded[2 * entry + 1];
                    const uint8_t *block = staged + local * 16 * B;
#pragma unroll
                    for (int r = 0; r < 16; r++) {
                        const qmatmul_row_t<B> row = qmatmul_load_row<B>(block, r);
                        float code[8];
#pragma unroll
                        for (int c = 0; c < 8; c++) code[c] = static_cast<float>(qmatmul_row_code<B>(row, c));
#pragma unroll
                        for (int q = 0; q < QMATMUL_THREAD_INPUTS; q++) {
                            const float *xj = xs + QMATMUL_TILE_X_INDEX(first_input + q, 0);
                            float d = 0.0f;
#pragma unroll
                            for (int c = 0; c < 8; c++) d = d + code[c] * xj[c];
                            sum[a][r][q] = (slope * d + intercept * s[q]) + sum[a][r][q];
                        }
                    }
                }
            }

#pragma unroll
            for (int a = 0; a < QMATMUL_THREAD_BLOCK_ROWS; a++) {
                const int64_t h = h0 + t % 8 + 8 * a;
                if (h >= nbr) continue;
#pragma unroll
                for (int q = 0; q < QMATMUL_THREAD_INPUTS; q++) {
                    const int64_t j = j0 + first_input + q;
                    if (j >= n) continue;
                    float *out = accumulator + (h * n + j) * 16;
#pragma unroll
                    for (int r = 0; r < 16; r++) atomicAdd(out + r, sum[a][r][q]);
                }
            }
        }
    }
}

#define KR_QMATMUL_TILE(B)                                                                                    \
    __global__ void __launch_bounds__(QMATMUL_TILE_THREADS)                                                  \
        qmatmul_tile_b##B##_kernel(const float *gathered, const float *decoded, const uint8_t *blocks,       \
                                   int32_t nbc, int32_t nbr, int32_t n, float *accumulator) {                \
        qmatmul_tile<B>(gathered, decoded, blocks, nbc, nbr, n, accumulator);                                 \
    }
KR_QMATMUL_TILE(1)
KR_QMATMUL_TILE(2)
KR_QMATMUL_TILE(3)
KR_QMATMUL_TILE(4)
KR_QMATMUL_TILE(5)
KR_QMATMUL_TILE(6)
KR_QMATMUL_TILE(7)
KR_QMATMUL_TILE(8)
#undef KR_QMATMUL_TILE

// result[j * outputs + i] = accumulator[((i / 16) * n + j) * 16 + i % 16].
__global__ void qmatmul_untile_output_kernel(const float *accumulator, float *result, int64_t outputs, int32_t n) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t j = blockIdx.y; j < n; j += gridDim.y) {
        for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < outputs; i += stride) {
            result[j * outputs + i] = accumulator[((i / 16) * n + j) * 16 + i % 16];
        }
    }
}
