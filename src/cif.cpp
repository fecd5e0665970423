/*
 * Gray's K-sample test of equal cumulative incidence, the scores and their
 * covariance within one stratum, for cif() (R/cif_gray.R):
 *   ketumo_gray_stratum(Y, d1, d2, rho)
 * Y, d1, d2: double J x K matrices over the stratum's J distinct event
 * times (ascending) and K groups: the numbers at risk, of events of the
 * cause tested and of events of the other causes.  rho: the power of the
 * weight (1 - F(t-))^rho.  Returns list(score = K values, covariance =
 * K x K matrix).
 *
 * The arithmetic is that of R's vector operations, one rounding per
 * operation in the same order, so that the results are bit for bit those
 * of the same steps written in R (as the package had them): running sums
 * and products, and the sums over the groups or the times, accumulate in
 * long double and are rounded once per value, as R's cumsum, cumprod,
 * rowSums and colSums do; the products of the covariance sum over the
 * times in double, as the reference BLAS behind crossprod() does.
 */
#include <cfloat>
#include <cmath>

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

namespace {

/* The counts of one stratum: column-major J x K. */
struct Counts {
    int J, K;
    const double *Y, *d1, *d2;
    double at(const double* m, int j, int r) const { return m[j + (R_xlen_t) J * r]; }
};

/* The per-group and pooled quantities of the test, J x K or J values. */
struct Parts {
    double *S, *G, *R;            // survival, Y / S(t-), subdistribution risk set
    double *dF, *after, *before;  // pooled incidence: increment, F(t), F(t-)
    double *dGamma_common, *L;    // its hazard dF / (1 - F(t-)), test weights
    double* dGamma;               // the score's hazard sum_r d1 / sum_r R
};

double* alloc(R_xlen_t n)
{
    return (double*) R_alloc(n > 0 ? n : 1, sizeof(double));
}

double pmax1(double y)
{
    return y > 1.0 ? y : 1.0;
}

/* Sum over the K groups of row j, as rowSums: long double, then rounded. */
double row_sum(const Counts& c, const double* m, int j)
{
    long double s = 0.0L;
    for (int r = 0; r < c.K; r++) s += c.at(m, j, r);
    return (double) s;
}

/*
 * Within each group r: S_r, the Kaplan-Meier estimate of being free of
 * every cause after each time; F_r(t-), the group's incidence of the
 * cause before it; R_r = Y_r (1 - F_r(t-)) / S_r(t-) and
 * G_r = Y_r / S_r(t-), both 0 where nobody is at risk.
 */
void group_parts(const Counts& c, Parts& p)
{
    const int J = c.J;
    for (int r = 0; r < c.K; r++) {
        long double prod = 1.0L, sum = 0.0L;
        for (int j = 0; j < J; j++) {
            const R_xlen_t i = j + (R_xlen_t) J * r;
            const double before_S = j ? p.S[i - 1] : 1.0;
            const double before_F = (double) sum;
            const double Y = c.Y[i];
            prod *= 1.0 - (c.d1[i] + c.d2[i]) / pmax1(Y);
            p.S[i] = (double) prod;
            sum += before_S * c.d1[i] / pmax1(Y);
            p.R[i] = Y == 0.0 ? 0.0 : Y * (1.0 - before_F) / before_S;
            p.G[i] = Y == 0.0 ? 0.0 : Y / before_S;
        }
    }
}

/*
 * The incidence F of the cause under the hypothesis, pooled over the
 * groups: dF = sum_r d1_r / sum_r G_r; its subdistribution hazard
 * dF / (1 - F(t-)) (0 once F is 1); the weights L = (1 - F(t-))^rho; and
 * the hazard of the scores, sum_r d1_r / sum_r R_r.
 */
void pooled_parts(const Counts& c, Parts& p, double rho)
{
    long double sum = 0.0L;
    for (int j = 0; j < c.J; j++) {
        const double d1 = row_sum(c, c.d1, j);
        p.dGamma[j] = d1 / row_sum(c, p.R, j);
        p.dF[j] = d1 / row_sum(c, p.G, j);
        p.before[j] = (double) sum;
        sum += p.dF[j];
        p.after[j] = (double) sum;
        p.dGamma_common[j] = p.before[j] == 1.0 ? 0.0 : p.dF[j] / (1.0 - p.before[j]);
        const double x = 1.0 - p.before[j];
        // R's x^rho: squares inline, every other power by R_pow
        p.L[j] = rho == 2.0 ? x * x : R_pow(x, rho);
    }
}

/* The score of each group: sum_j L_j (d1_rj - R_rj dGamma_j). */
void scores(const Counts& c, const Parts& p, double* score)
{
    for (int r = 0; r < c.K; r++) {
        long double s = 0.0L;
        for (int j = 0; j < c.J; j++)
            s += (c.at(c.d1, j, r) - c.at(p.R, j, r) * p.dGamma[j]) * p.L[j];
        score[r] = (double) s;
    }
}

/*
 * The variances of the count increments of group r at each time (the
 * v1 and v2 of covariance() below): v1 of the cause tested, its expected
 * count m = G_r dF, corrected for tied events to
 * m (Y - m) / (Y - G_r / sum G); v2 of the other causes, the unbiased
 * binomial d2 (Y - d2) / (Y - 1) (d2 where a single subject is at risk).
 */
void count_variances(const Counts& c, const Parts& p, const double* share, double* v1, double* v2)
{
    for (int r = 0; r < c.K; r++)
        for (int j = 0; j < c.J; j++) {
            const R_xlen_t i = j + (R_xlen_t) c.J * r;
            const double Y = c.Y[i], m = p.G[i] * p.dF[j];
            const bool tied = row_sum(c, c.d1, j) > 1.0 && Y > 0.0;
            const double room = Y - share[i];
            v1[i] = tied ? m * (Y - m) / (room > DBL_MIN ? room : DBL_MIN) : m;
            const double d = c.d2[i];
            const double hv =
                Y > 1.0 ? d * (Y - d) / (pmax1(Y - 1.0) * (Y * Y)) : d / (pmax1(Y) * pmax1(Y));
            v2[i] = hv * (Y * Y);
        }
}

/* V += A' (A * v1) + B' (B * v2), v1 and v2 scaling the rows of A and B
 * (J x K): each sum over the times in double, ascending, as the
 * reference BLAS dgemm sums, the A part added to V before the B part. */
void add_crossprods(const Counts& c, const double* A, const double* v1, const double* B,
                    const double* v2, double* sums, double* V)
{
    const int J = c.J, K = c.K;
    double *sA = sums, *sB = sums + K * K;
    for (int i = 0; i < 2 * K * K; i++) sums[i] = 0.0;
    for (int j = 0; j < J; j++)
        for (int b = 0; b < K; b++) {
            const double xa = A[j + (R_xlen_t) J * b] * v1[j], xb = B[j + (R_xlen_t) J * b] * v2[j];
            for (int a = 0; a < K; a++) {
                sA[a + K * b] += A[j + (R_xlen_t) J * a] * xa;
                sB[a + K * b] += B[j + (R_xlen_t) J * a] * xb;
            }
        }
    for (int i = 0; i < K * K; i++) V[i] = V[i] + sA[i];
    for (int i = 0; i < K * K; i++) V[i] = V[i] + sB[i];
}

/*
 * Covariance of the scores (Gray 1988): for each group r,
 *   V += sum_j A_r[j, ]' A_r[j, ] v1_rj + B_r[j, ]' B_r[j, ] v2_rj,
 * with D_k = L (delta_kr - share_k), e = the sum over later times of
 * D G_r dGamma_common, divided by G_r, w = (1 - F(t)) / S_r(t) and
 * A = D + (1 - w) e, B = w e.
 */
void covariance(const Counts& c, const Parts& p, double* V)
{
    const int J = c.J, K = c.K;
    const R_xlen_t JK = (R_xlen_t) J * K;
    double *share = alloc(JK), *v1 = alloc(JK), *v2 = alloc(JK);
    double *A = alloc(JK), *B = alloc(JK), *sums = alloc(2 * K * K);
    for (int j = 0; j < J; j++) {
        const double total = row_sum(c, p.G, j);
        for (int r = 0; r < K; r++) share[j + (R_xlen_t) J * r] = p.G[j + (R_xlen_t) J * r] / total;
    }
    count_variances(c, p, share, v1, v2);
    for (int i = 0; i < K * K; i++) V[i] = 0.0;
    // the later sums, one per column, run from the last time back
    long double* later = (long double*) R_alloc(K, sizeof(long double));
    for (int r = 0; r < K; r++) {
        const double *G = p.G + (R_xlen_t) J * r, *S = p.S + (R_xlen_t) J * r;
        for (int k = 0; k < K; k++) later[k] = 0.0L;
        for (int j = J - 1; j >= 0; j--) {
            const double w =
                S[j] > 0.0 ? (1.0 - p.after[j]) / (S[j] > DBL_MIN ? S[j] : DBL_MIN) : 0.0;
            const double Gr = G[j] > 0.0 ? G[j] : R_PosInf, scale = G[j] * p.dGamma_common[j];
            for (int k = 0; k < K; k++) {
                const R_xlen_t i = j + (R_xlen_t) J * k;
                double D = -(share[i] * p.L[j]);
                if (k == r) D = D + p.L[j];
                const double e = (double) later[k] / Gr;
                later[k] += D * scale;
                A[i] = D + e * (1.0 - w);
                B[i] = e * w;
            }
        }
        add_crossprods(c, A, v1 + (R_xlen_t) J * r, B, v2 + (R_xlen_t) J * r, sums, V);
    }
}

bool is_counts(SEXP m, int J, int K)
{
    return Rf_isReal(m) && Rf_isMatrix(m) && Rf_nrows(m) == J && Rf_ncols(m) == K;
}

}  // namespace

extern "C" SEXP ketumo_gray_stratum(SEXP Y, SEXP d1, SEXP d2, SEXP rho)
{
    if (!Rf_isReal(Y) || !Rf_isMatrix(Y) || Rf_nrows(Y) < 1 || Rf_ncols(Y) < 1)
        Rf_error("Y must be a double matrix, times x groups");
    const int J = Rf_nrows(Y), K = Rf_ncols(Y);
    if (!is_counts(d1, J, K) || !is_counts(d2, J, K))
        Rf_error("d1 and d2 must be double matrices of the shape of Y");
    if (!Rf_isReal(rho) || Rf_length(rho) != 1) Rf_error("rho must be a single number");
    const Counts c{J, K, REAL(Y), REAL(d1), REAL(d2)};
    const R_xlen_t JK = (R_xlen_t) J * K;
    Parts p{alloc(JK), alloc(JK), alloc(JK), alloc(J), alloc(J),
            alloc(J),  alloc(J),  alloc(J),  alloc(J)};
    group_parts(c, p);
    pooled_parts(c, p, REAL(rho)[0]);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SEXP score = Rf_allocVector(REALSXP, K);
    SET_VECTOR_ELT(out, 0, score);
    SEXP V = Rf_allocMatrix(REALSXP, K, K);
    SET_VECTOR_ELT(out, 1, V);
    SET_STRING_ELT(names, 0, Rf_mkChar("score"));
    SET_STRING_ELT(names, 1, Rf_mkChar("covariance"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    scores(c, p, REAL(score));
    covariance(c, p, REAL(V));
    UNPROTECT(2);
    return out;
}
