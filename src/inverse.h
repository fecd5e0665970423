/*
 * Inverting the small float matrices of the fits (the information
 * matrices of the regression and of the censoring Cox model): the
 * determinant that decides whether a matrix may be inverted, and the
 * inverse itself.
 */
#ifndef KETUMO_INVERSE_H
#define KETUMO_INVERSE_H

#include <cassert>

#include <tnt/tnt.h>
#include <jama/jama_lu.h>

/*
 * Determinant of a k x k float matrix.
 *
 *  a  row pointers of the matrix (rows of at least k floats); not modified
 *  k  its order
 *
 * Returns the determinant: a[0][0] for k = 1, the float 2 x 2 formula for
 * k = 2, and for k >= 3 the cofactor expansion along the first row, each
 * term formed and added in double and the running sum rounded to float
 * after every column.  For k < 1 it prints "Dimension too small!\n" and
 * returns 0.  Entries that are not numbers propagate into the result.
 */
float Determinant(float** a, int k);

/*
 * Inverse of a square matrix by LU decomposition with partial pivoting,
 * solved against the identity.
 *
 *  M  a square matrix; left unchanged
 *
 * Returns a new array with the inverse, or an empty (0 x 0) array when the
 * factorisation meets an exactly zero pivot.  Callers test the determinant
 * first, but rounding can still give a zero pivot, so every caller must
 * check dim1() of the result before reading it.
 */
template <class T>
TNT::Array2D<T> invert(const TNT::Array2D<T>& M)
{
    assert(M.dim1() == M.dim2());
    JAMA::LU<T> lu(M);
    TNT::Array2D<T> identity(M.dim1(), M.dim2(), T(0));
    for (int i = 0; i < M.dim1(); i++) identity[i][i] = T(1);
    return lu.solve(identity);
}

namespace fg {

/* A copy of the leading rows x cols block of a row-pointer matrix, as the
 * TNT array that invert and TNT::matmult take. */
inline TNT::Array2D<float> to_array(float** m, int rows, int cols)
{
    TNT::Array2D<float> out(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) out[i][j] = m[i][j];
    return out;
}

}  // namespace fg

/* The library uses only the float instance; it is compiled once, beside
 * Determinant in determinant.cpp, so that it stands in the export table. */
extern template TNT::Array2D<float> invert<float>(const TNT::Array2D<float>& M);

#endif
