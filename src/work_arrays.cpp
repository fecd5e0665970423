#include "work_arrays.h"

namespace fg {

RowMatrix::RowMatrix(std::size_t rows, std::size_t cols)
    : data_(rows * cols, 0.0f), rows_(rows)
{
    for (std::size_t r = 0; r < rows; r++) rows_[r] = data_.data() + r * cols;
}

RowCube::RowCube(std::size_t d1, std::size_t d2, std::size_t d3)
    : data_(d1 * d2 * d3, 0.0f), rows_(d1 * d2), planes_(d1)
{
    for (std::size_t r = 0; r < d1 * d2; r++) rows_[r] = data_.data() + r * d3;
    for (std::size_t i = 0; i < d1; i++) planes_[i] = rows_.data() + i * d2;
}

}  // namespace fg
