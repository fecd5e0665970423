/*
 * Backs each matrix with one contiguous zeroed block from zero_block and fills row pointers into
 * it, plus plane pointers for the cube, so a failed allocation throws before any pointer is
 * formed.
 */
#include "work_arrays.h"

#include <new>

namespace fg {

std::unique_ptr<float[], FreeBlock> zero_block(std::size_t count)
{
    /* calloc(0) may return null; one float keeps the block a real one. */
    float* p = static_cast<float*>(std::calloc(count > 0 ? count : 1, sizeof(float)));
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<float[], FreeBlock>(p);
}

RowMatrix::RowMatrix(std::size_t rows, std::size_t cols)
    : data_(zero_block(rows * cols)), rows_(rows)
{
    for (std::size_t r = 0; r < rows; r++) rows_[r] = data_.get() + r * cols;
}

RowCube::RowCube(std::size_t d1, std::size_t d2, std::size_t d3)
    : data_(zero_block(d1 * d2 * d3)), rows_(d1 * d2), planes_(d1)
{
    for (std::size_t r = 0; r < d1 * d2; r++) rows_[r] = data_.get() + r * d3;
    // The planes point into the storage of rows_, so rows_ must not be resized afterwards.
    for (std::size_t i = 0; i < d1; i++) planes_[i] = rows_.data() + i * d2;
}

}  // namespace fg
