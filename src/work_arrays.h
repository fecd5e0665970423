/*
 * Owners of the work matrices of one fit.
 *
 * The routines of the library address their matrices through row pointers
 * (float**, and float*** for the per-stratum censoring means).  These types
 * own the storage behind such views: one zero-filled block per matrix and an
 * array of row pointers into it.  Zero filling guarantees that no reader
 * ever meets a value that was never written, whatever the input; the block
 * comes from calloc, which hands large blocks over as fresh zero pages, so
 * the filling costs no pass over the memory and pages never written take
 * none.  Release happens in the destructors, so every return path of a
 * routine, and an exception thrown by an allocation, frees everything.
 */
#ifndef KETUMO_WORK_ARRAYS_H
#define KETUMO_WORK_ARRAYS_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fg {

/* The deleter of a block from zero_block. */
struct FreeBlock {
    void operator()(float* p) const { std::free(p); }
};

/* count zero floats; throws std::bad_alloc when they cannot be had. */
std::unique_ptr<float[], FreeBlock> zero_block(std::size_t count);

/* A rows x cols float matrix, zero-filled, seen through row pointers. */
class RowMatrix {
public:
    RowMatrix(std::size_t rows, std::size_t cols);
    RowMatrix(const RowMatrix&) = delete;
    RowMatrix& operator=(const RowMatrix&) = delete;
    /* Moving keeps the block, so the row pointers stay valid. */
    RowMatrix(RowMatrix&&) = default;
    RowMatrix& operator=(RowMatrix&&) = default;

    float** get() { return rows_.data(); }
    float* operator[](std::size_t r) { return rows_[r]; }
    const float* operator[](std::size_t r) const { return rows_[r]; }

private:
    std::unique_ptr<float[], FreeBlock> data_;
    std::vector<float*> rows_;
};

/* A d1 x d2 x d3 float array, zero-filled, seen as float*** [i][j][k]. */
class RowCube {
public:
    RowCube(std::size_t d1, std::size_t d2, std::size_t d3);
    RowCube(const RowCube&) = delete;
    RowCube& operator=(const RowCube&) = delete;

    float*** get() { return planes_.data(); }

private:
    std::unique_ptr<float[], FreeBlock> data_;
    std::vector<float*> rows_;
    std::vector<float**> planes_;
};

}  // namespace fg

#endif
