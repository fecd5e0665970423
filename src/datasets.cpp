/*
 * Construction of the data sets: the caller's arrays are copied bit for
 * bit.  z and zc are row-major by subject, so covariate j of subject i is
 * entry i * p + j.  Nothing is sorted or checked.
 */
#include "datasets.h"

namespace {

/* to[i] = from[i] for i < n, for the times, codes and strata. */
void copy_vector(TNT::Array1D<float>& to, const float* from, int n)
{
    for (int i = 0; i < n; i++) to[i] = from[i];
}

void copy_vector(TNT::Array1D<int>& to, const int* from, int n)
{
    for (int i = 0; i < n; i++) to[i] = from[i];
}

/* The n x cols row-major array `from` into the TNT matrix `to`. */
void copy_matrix(TNT::Array2D<float>& to, const float* from, int n, int cols)
{
    for (int i = 0; i < n; i++)
        for (int j = 0; j < cols; j++) to[i][j] = from[(long long) i * cols + j];
}

}  // namespace

FG_KM::FG_KM(int n, int p, float* time, int* cause, float* z)
    : n(n), p(p), time(n, 0.0f), cause(n, 0), z(n, p, 0.0f)
{
    copy_vector(this->time, time, n);
    copy_vector(this->cause, cause, n);
    copy_matrix(this->z, z, n, p);
}

FG_KM_Strata::FG_KM_Strata(int n, int p, int nstrata, float* time, int* cause, float* z,
                           int* strata)
    : n(n), p(p), nstrata(nstrata), time(n, 0.0f), cause(n, 0), strata(n, 0), z(n, p, 0.0f)
{
    copy_vector(this->time, time, n);
    copy_vector(this->cause, cause, n);
    copy_vector(this->strata, strata, n);
    copy_matrix(this->z, z, n, p);
}

FG_COX::FG_COX(int n, int p, int pc, float* time, int* cause, float* z, float* zc)
    : n(n), p(p), pc(pc), time(n, 0.0f), cause(n, 0), z(n, p, 0.0f), zc(n, pc, 0.0f)
{
    copy_vector(this->time, time, n);
    copy_vector(this->cause, cause, n);
    copy_matrix(this->z, z, n, p);
    copy_matrix(this->zc, zc, n, pc);
}

FG_COX_Strata::FG_COX_Strata(int n, int p, int pc, int nstrata, float* time, int* cause, float* z,
                             float* zc, int* strata)
    : n(n),
      p(p),
      pc(pc),
      nstrata(nstrata),
      time(n, 0.0f),
      cause(n, 0),
      strata(n, 0),
      z(n, p, 0.0f),
      zc(n, pc, 0.0f)
{
    copy_vector(this->time, time, n);
    copy_vector(this->cause, cause, n);
    copy_vector(this->strata, strata, n);
    copy_matrix(this->z, z, n, p);
    copy_matrix(this->zc, zc, n, pc);
}
