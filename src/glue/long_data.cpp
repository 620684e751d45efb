// Long-format data in the core: the rows grouped by examinee and item, and
// the classical item statistics of the starting values from them, with the
// arithmetic of the response matrix's (src/start_statistics.cpp).
#include <Rcpp.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "numeric/item_statistics.h"
#include "numeric/long_layout.h"

#include "glue/arguments.h"
#include "routines.h"

namespace {

int count_argument(SEXP value, const char* name) {
    if (Rf_length(value) != 1 || (TYPEOF(value) != INTSXP && TYPEOF(value) != REALSXP))
        quenmire::glue::refuse(std::string(name) + " must be one count");
    const double v = Rf_asReal(value);
    if (!(v >= 0.0) || v > std::numeric_limits<int>::max())
        quenmire::glue::refuse(std::string(name) + " must be a count below 2^31");
    return static_cast<int>(v);
}

// The long-format responses of the statistics: offsets, 1-based items and
// categories 0 ... K - 1, one column per item of `categories`.
quenmire::long_columns long_arguments(SEXP start, SEXP items, SEXP codes, int columns) {
    if (TYPEOF(start) != INTSXP || TYPEOF(items) != INTSXP || TYPEOF(codes) != INTSXP ||
        XLENGTH(start) < 1 || XLENGTH(items) != XLENGTH(codes))
        quenmire::glue::refuse("the long-format statistics were called with arguments of the wrong type");
    quenmire::long_columns x;
    x.start = INTEGER(start);
    x.item = INTEGER(items);
    x.code = INTEGER(codes);
    x.rows = static_cast<std::size_t>(XLENGTH(start) - 1);
    x.columns = columns;
    x.item_base = 1;
    if (x.start[0] != 0 || x.start[x.rows] != XLENGTH(items))
        quenmire::glue::refuse("the long-format offsets must run from 0 to the number of responses");
    const int* item = x.item;
    const R_xlen_t m = XLENGTH(items);
    for (R_xlen_t e = 0; e < m; ++e)
        if (item[e] < 1 || item[e] > columns)
            quenmire::glue::refuse("the long-format item numbers must lie in 1 ... " + std::to_string(columns));
    return x;
}

Rcpp::List tallies_of(const std::vector<std::vector<double>>& counts) {
    Rcpp::List out(static_cast<R_xlen_t>(counts.size()));
    for (std::size_t j = 0; j < counts.size(); ++j)
        out[static_cast<R_xlen_t>(j)] = Rcpp::NumericVector(counts[j].begin(), counts[j].end());
    return out;
}

Rcpp::NumericVector doubles(const std::vector<double>& v, const std::vector<char>* undefined = nullptr) {
    Rcpp::NumericVector out(v.begin(), v.end());
    if (undefined)
        for (std::size_t j = 0; j < v.size(); ++j)
            if ((*undefined)[j]) out[static_cast<R_xlen_t>(j)] = NA_REAL;
    return out;
}

}  // namespace

// examinee, item: per row its examinee and item numbers (1-based);
// code: per row its code (integer, logical or double; no NA). Returns
// list(start, item, code: the rows grouped as numeric/long_layout.h says,
// tally: items x 128 code counts, not_whole, out_of_range: the first row
// with such a code (0: none), twice: the first examinee with two responses
// to one item and that item (empty: none)).
RcppExport SEXP Quenmire_sort_long(SEXP examinee, SEXP item, SEXP code, SEXP examinees, SEXP items) {
    BEGIN_RCPP
    if (TYPEOF(examinee) != INTSXP || TYPEOF(item) != INTSXP ||
        (TYPEOF(code) != INTSXP && TYPEOF(code) != LGLSXP && TYPEOF(code) != REALSXP) ||
        XLENGTH(item) != XLENGTH(examinee) || XLENGTH(code) != XLENGTH(examinee))
        quenmire::glue::refuse("the long-format rows were passed with the wrong types");
    const R_xlen_t rows = XLENGTH(examinee);
    if (rows >= std::numeric_limits<int>::max())
        quenmire::glue::refuse("long-format data take fewer than 2^31 - 1 responses");
    const int n = count_argument(examinees, "examinees");
    const int i = count_argument(items, "items");
    const int* e = INTEGER(examinee);
    const int* it = INTEGER(item);
    for (R_xlen_t r = 0; r < rows; ++r)
        if (e[r] < 1 || e[r] > n || it[r] < 1 || it[r] > i)
            quenmire::glue::refuse("the long-format examinee and item numbers must lie within their counts (row " +
                                   std::to_string(r + 1) + ")");
    Rcpp::IntegerVector start(n + 1), item_out(rows), code_out(rows);
    Rcpp::NumericMatrix tally(i, quenmire::highest_long_code + 1);
    quenmire::long_layout_faults faults;
    if (TYPEOF(code) == REALSXP) {
        quenmire::long_rows<double> in{e, it, REAL(code), static_cast<std::size_t>(rows), n, i};
        faults = quenmire::sort_long_rows(in, start.begin(), item_out.begin(), code_out.begin(), tally.begin());
    } else {
        quenmire::long_rows<int> in{e, it, TYPEOF(code) == LGLSXP ? LOGICAL(code) : INTEGER(code),
                                    static_cast<std::size_t>(rows), n, i};
        faults = quenmire::sort_long_rows(in, start.begin(), item_out.begin(), code_out.begin(), tally.begin());
    }
    Rcpp::IntegerVector twice;
    if (faults.twice_examinee) twice = Rcpp::IntegerVector::create(faults.twice_examinee, faults.twice_item);
    return Rcpp::List::create(Rcpp::Named("start") = start, Rcpp::Named("item") = item_out,
                              Rcpp::Named("code") = code_out, Rcpp::Named("tally") = tally,
                              Rcpp::Named("not_whole") = static_cast<double>(faults.not_whole),
                              Rcpp::Named("out_of_range") = static_cast<double>(faults.out_of_range),
                              Rcpp::Named("twice") = twice);
    END_RCPP
}

// The starting values' statistics of long-format responses (start, item,
// code as the long-format fit takes them; categories: per item its K).
// pass "correlations": list(correlations: each item's with the mean scaled
// score, NA where undefined; counts: per item its K category counts), the
// numbers of Quenmire_start_statistics on the response matrix. For data in
// parts: pass "first" gives per item n, x and t (the sums of its codes and
// of its examinees' mean scaled scores) and the counts; pass "second",
// with centres = list(x, t) (the means of the whole data), the centred
// sums xy, xx and tt; Quenmire_pairwise_correlations finishes them.
RcppExport SEXP Quenmire_long_statistics(SEXP start, SEXP items, SEXP codes, SEXP categories, SEXP pass,
                                         SEXP centres) {
    BEGIN_RCPP
    if (TYPEOF(categories) != INTSXP || TYPEOF(pass) != STRSXP || Rf_length(pass) != 1)
        quenmire::glue::refuse("the long-format statistics were called with arguments of the wrong type");
    const int columns = Rf_length(categories);
    const quenmire::long_columns x = long_arguments(start, items, codes, columns);
    const std::vector<int> bins(INTEGER(categories), INTEGER(categories) + columns);
    std::vector<int> divisors(bins);
    for (int& d : divisors) {
        if (d < 1) quenmire::glue::refuse("categories must be positive");
        d = std::max(d - 1, 1);
    }
    const std::string how = Rcpp::as<std::string>(pass);
    std::vector<double> scores;
    quenmire::mean_scaled_scores(x, divisors, scores);
    if (how == "correlations") {
        std::vector<double> r;
        std::vector<char> undefined;
        quenmire::pairwise_correlations(x, scores, r, undefined);
        std::vector<std::vector<double>> counts;
        quenmire::code_counts(x, bins, counts);
        return Rcpp::List::create(Rcpp::Named("correlations") = doubles(r, &undefined),
                                  Rcpp::Named("counts") = tallies_of(counts));
    }
    std::vector<quenmire::pairwise_sums> sums;
    const std::size_t k = static_cast<std::size_t>(columns);
    if (how == "first") {
        quenmire::pairwise_pass(x, scores, nullptr, nullptr, sums);
        std::vector<double> n(k), sx(k), st(k);
        for (std::size_t j = 0; j < k; ++j) {
            n[j] = static_cast<double>(sums[j].nobs);
            sx[j] = static_cast<double>(sums[j].x);
            st[j] = static_cast<double>(sums[j].y);
        }
        std::vector<std::vector<double>> counts;
        quenmire::code_counts(x, bins, counts);
        return Rcpp::List::create(Rcpp::Named("n") = doubles(n), Rcpp::Named("x") = doubles(sx),
                                  Rcpp::Named("t") = doubles(st), Rcpp::Named("counts") = tallies_of(counts));
    }
    if (how != "second") quenmire::glue::refuse("pass must be \"correlations\", \"first\" or \"second\"");
    const Rcpp::List c(centres);
    const Rcpp::NumericVector cx = c["x"], ct = c["t"];
    if (cx.size() != columns || ct.size() != columns)
        quenmire::glue::refuse("centres must hold one x and one t per item");
    const std::vector<double> mx(cx.begin(), cx.end()), mt(ct.begin(), ct.end());
    quenmire::pairwise_pass(x, scores, &mx, &mt, sums);
    std::vector<double> xy(k), xx(k), tt(k);
    for (std::size_t j = 0; j < k; ++j) {
        xy[j] = static_cast<double>(sums[j].xy);
        xx[j] = static_cast<double>(sums[j].xx);
        tt[j] = static_cast<double>(sums[j].yy);
    }
    return Rcpp::List::create(Rcpp::Named("xy") = doubles(xy), Rcpp::Named("xx") = doubles(xx),
                              Rcpp::Named("tt") = doubles(tt));
    END_RCPP
}

// The correlations of pairwise sums added over the parts of the data (n,
// xy, xx, tt per item, as Quenmire_long_statistics gives them), NA where
// undefined.
RcppExport SEXP Quenmire_pairwise_correlations(SEXP n, SEXP xy, SEXP xx, SEXP tt) {
    BEGIN_RCPP
    const Rcpp::NumericVector vn(n), vxy(xy), vxx(xx), vtt(tt);
    if (vxy.size() != vn.size() || vxx.size() != vn.size() || vtt.size() != vn.size())
        quenmire::glue::refuse("the pairwise sums must have one value per item each");
    Rcpp::NumericVector out(vn.size(), NA_REAL);
    for (R_xlen_t j = 0; j < vn.size(); ++j) {
        quenmire::pairwise_sums s;
        s.nobs = static_cast<long>(vn[j]);
        s.xy = vxy[j];
        s.xx = vxx[j];
        s.yy = vtt[j];
        double r = 0.0;
        if (s.correlation(r)) out[j] = r;
    }
    return out;
    END_RCPP
}

// The distinct values of an id column numbered in the order of their first
// rows: list(first: per distinct value its first row, number: per row the
// number of its value), both 1-based; the numbers of match(x, unique(x)).
// Integer (and factor) columns, and character columns whose distinct
// strings are all ASCII (so that equal strings are one cached string);
// NULL for any other column, which R numbers instead.
RcppExport SEXP Quenmire_first_numbers(SEXP x) {
    BEGIN_RCPP
    const R_xlen_t n = XLENGTH(x);
    if (n >= std::numeric_limits<int>::max()) return R_NilValue;
    Rcpp::IntegerVector number(n);
    std::vector<int> first;
    if (TYPEOF(x) == INTSXP) {
        const int* v = INTEGER(x);
        int low = std::numeric_limits<int>::max(), high = std::numeric_limits<int>::min();
        for (R_xlen_t r = 0; r < n; ++r) {
            if (v[r] == NA_INTEGER) return R_NilValue;
            low = std::min(low, v[r]);
            high = std::max(high, v[r]);
        }
        const double range = n ? static_cast<double>(high) - low + 1.0 : 0.0;
        if (range > 4.0 * static_cast<double>(n) + 1e6) {
            std::unordered_map<int, int> seen;
            for (R_xlen_t r = 0; r < n; ++r) {
                const auto at = seen.emplace(v[r], static_cast<int>(first.size()) + 1);
                if (at.second) first.push_back(static_cast<int>(r) + 1);
                number[r] = at.first->second;
            }
        } else {
            std::vector<int> seen(static_cast<std::size_t>(range), 0);
            for (R_xlen_t r = 0; r < n; ++r) {
                int& k = seen[static_cast<std::size_t>(v[r] - low)];
                if (!k) {
                    first.push_back(static_cast<int>(r) + 1);
                    k = static_cast<int>(first.size());
                }
                number[r] = k;
            }
        }
    } else if (TYPEOF(x) == STRSXP) {
        std::unordered_map<SEXP, int> seen;
        for (R_xlen_t r = 0; r < n; ++r) {
            SEXP s = STRING_ELT(x, r);
            const auto at = seen.emplace(s, static_cast<int>(first.size()) + 1);
            if (at.second) {
                if (s == NA_STRING) return R_NilValue;
                for (const char* c = CHAR(s); *c; ++c)
                    if (static_cast<unsigned char>(*c) > 127) return R_NilValue;
                first.push_back(static_cast<int>(r) + 1);
            }
            number[r] = at.first->second;
        }
    } else {
        return R_NilValue;
    }
    return Rcpp::List::create(Rcpp::Named("first") = Rcpp::IntegerVector(first.begin(), first.end()),
                              Rcpp::Named("number") = number);
    END_RCPP
}
