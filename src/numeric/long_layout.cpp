/*
 * Turns unordered response rows into compressed rows by a counting sort. A first parallel pass
 * checks the codes and counts each chunk's rows per examinee; those counts become offsets, and a
 * second pass over the same chunks copies each row to its place. Each examinee's stretch is then
 * sorted by item, and the codes are tallied from the grouped output. Both passes must cut the rows
 * identically, because the second relies on the places the first one counted.
 */
#include "numeric/long_layout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "numeric/parallel.h"
#include "numeric/task_team.h"

namespace quenmire {

namespace {

// The per-chunk counts of the grouping take chunks x examinees integers:
// at most this many, so that they stay small beside the responses.
constexpr double chunk_count_entries = 1 << 25;

// A code's faults: not a whole number (NaN, infinite or fractional), or
// outside 0 ... highest_long_code.
inline bool whole(double v) { return std::isfinite(v) && v == std::round(v); }
inline bool whole(int) { return true; }
inline bool in_range(double v) { return v >= 0.0 && v <= highest_long_code; }
inline bool in_range(int v) { return v >= 0 && v <= highest_long_code; }

// Atomic minimum: a failed exchange reloads `seen`, so the loop retries until the value is stored
// or another thread has stored one at least as small. The smallest row therefore wins regardless
// of thread timing.
void lower(std::atomic<std::size_t>& at, std::size_t value) {
    std::size_t seen = at.load();
    while (value < seen && !at.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

template <typename Code>
long_layout_faults sort_long_rows(const long_rows<Code>& in, int* start, int* item_out, int* code_out,
                                  double* tally) {
    const std::size_t rows = in.rows;
    const std::size_t n = static_cast<std::size_t>(in.examinees);
    const double work = static_cast<double>(rows);
    const int team = team_for(work, minimum_parallel_work);
    // Chunks of rows, each grouped by one task; the examinee counts of
    // every chunk give each chunk its places, so that an examinee's rows
    // keep their order whichever thread groups them.
    const int chunks = std::max(1, std::min(team, static_cast<int>(chunk_count_entries / std::max<double>(1.0, static_cast<double>(n)))));
    // Neighbouring chunks share a bound, so they cover every row once: 10 rows in 4 chunks begin
    // at 0, 2, 5 and 7, and end at 10.
    const auto chunk_first = [&](int c) { return rows * static_cast<std::size_t>(c) / static_cast<std::size_t>(chunks); };
    // One block of n counters per chunk, so tasks count without sharing. With 2^23 examinees the
    // cap allows 4 chunks; above 2^25 the quotient is 0 and a single chunk remains.
    std::vector<int> place(static_cast<std::size_t>(chunks) * n, 0);
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> not_whole(none), out_of_range(none);
    run_tasks(chunks, team, [&](int c) {
        int* counts = place.data() + static_cast<std::size_t>(c) * n;
        const std::size_t last = chunk_first(c + 1);
        for (std::size_t r = chunk_first(c); r < last; ++r) {
            const Code v = in.code[r];
            if (!whole(v)) {
                lower(not_whole, r);
                continue;
            }
            // Reached only by whole numbers, so a fractional or NaN code is reported as not whole
            // and never as out of range too.
            if (!in_range(v)) {
                lower(out_of_range, r);
                continue;
            }
            ++counts[in.examinee[r] - 1];
        }
    });
    long_layout_faults faults;
    if (not_whole.load() != none) faults.not_whole = not_whole.load() + 1;
    if (out_of_range.load() != none) faults.out_of_range = out_of_range.load() + 1;
    // Faulty rows were not counted, so going on would give places too few for the rows copied
    // below.
    if (faults.any()) return faults;

    // Each examinee's count, and each chunk's first place within its rows.
    std::vector<int> total(n);
    // Turns counts into running offsets across the chunks: counts 2, 0, 3 become 0, 2, 2 with a
    // total of 5. Earlier chunks come first, which keeps an examinee's rows in input order.
    parallel_for(static_cast<long>(n), static_cast<double>(n) * chunks, [&](long e) {
        int run = 0;
        for (int c = 0; c < chunks; ++c) {
            int& at = place[static_cast<std::size_t>(c) * n + static_cast<std::size_t>(e)];
            const int count = at;
            at = run;
            run += count;
        }
        total[static_cast<std::size_t>(e)] = run;
    });
    start[0] = 0;
    for (std::size_t e = 0; e < n; ++e) start[e + 1] = start[e] + total[e];
    run_tasks(chunks, team, [&](int c) {
        int* next = place.data() + static_cast<std::size_t>(c) * n;
        const std::size_t last = chunk_first(c + 1);
        for (std::size_t r = chunk_first(c); r < last; ++r) {
            const std::size_t e = static_cast<std::size_t>(in.examinee[r] - 1);
            // Each chunk advances its own counter within a range no other chunk writes, so the
            // copies need no lock.
            const std::size_t at = static_cast<std::size_t>(start[e] + next[e]++);
            item_out[at] = in.item[r];
            code_out[at] = static_cast<int>(in.code[r]);
        }
    });
    std::vector<int>().swap(place);

    // Within an examinee, by item (insertion: few rows, and stable); two
    // rows of one item are neighbours then.
    std::atomic<std::size_t> twice(none);
    // Examinees own disjoint stretches of the output, so they can be sorted in parallel.
    parallel_for(static_cast<long>(n), work, [&](long e) {
        const int first = start[e];
        const int last = start[e + 1];
        for (int k = first + 1; k < last; ++k) {
            const int item = item_out[k];
            const int code = code_out[k];
            int j = k;
            for (; j > first && item_out[j - 1] > item; --j) {
                item_out[j] = item_out[j - 1];
                code_out[j] = code_out[j - 1];
            }
            item_out[j] = item;
            code_out[j] = code;
        }
        for (int k = first + 1; k < last; ++k)
            if (item_out[k] == item_out[k - 1]) {
                lower(twice, static_cast<std::size_t>(e));
                break;
            }
    });
    // The code tally: whole numbers, the same in any order of adding.
    const std::size_t items = static_cast<std::size_t>(in.items);
    const std::size_t codes = static_cast<std::size_t>(highest_long_code) + 1;
    std::fill(tally, tally + items * codes, 0.0);
    const int tally_chunks = std::max(1, std::min(chunks, static_cast<int>(chunk_count_entries / static_cast<double>(items * codes))));
    const auto tally_first = [&](int c) { return rows * static_cast<std::size_t>(c) / static_cast<std::size_t>(tally_chunks); };
    // Private counters per chunk, added up afterwards by one thread. Repeated responses are
    // counted as well.
    std::vector<int> parts(static_cast<std::size_t>(tally_chunks) * items * codes, 0);
    run_tasks(tally_chunks, std::min(team, tally_chunks), [&](int c) {
        int* own = parts.data() + static_cast<std::size_t>(c) * items * codes;
        const std::size_t last = tally_first(c + 1);
        for (std::size_t r = tally_first(c); r < last; ++r)
            ++own[static_cast<std::size_t>(item_out[r] - 1) + items * static_cast<std::size_t>(code_out[r])];
    });
    for (int c = 0; c < tally_chunks; ++c) {
        const int* own = parts.data() + static_cast<std::size_t>(c) * items * codes;
        for (std::size_t k = 0; k < items * codes; ++k) tally[k] += own[k];
    }
    // Only the examinee was recorded, so the item is looked up again here; as items are sorted, it
    // is the smallest repeated one.
    if (twice.load() != none) {
        const std::size_t e = twice.load();
        faults.twice_examinee = static_cast<int>(e) + 1;
        for (int k = start[e] + 1; k < start[e + 1]; ++k)
            if (item_out[k] == item_out[k - 1]) {
                faults.twice_item = item_out[k];
                break;
            }
    }
    return faults;
}

// The template's body is visible only here, so callers can link just these two code types.
template long_layout_faults sort_long_rows<int>(const long_rows<int>&, int*, int*, int*, double*);
template long_layout_faults sort_long_rows<double>(const long_rows<double>&, int*, int*, int*, double*);

}  // namespace quenmire
