#include "numeric/pattern_table.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>

#include "numeric/parallel.h"
#include "numeric/task_team.h"

namespace quenmire {

namespace {

// Sorts on the task team: one range per thread sorted at once, then
// neighbouring runs merged, in rounds. The elements sorted here are all
// distinct under `less`, so every sort gives the same order.
template <typename Iterator, typename Less>
void sort_distinct(Iterator first, Iterator last, Less less) {
    const long n = static_cast<long>(last - first);
    const int team = team_for(static_cast<double>(n) * 20, minimum_parallel_work);
    if (team <= 1) {
        std::sort(first, last, less);
        return;
    }
    const auto at = [&](long k) { return first + (n / team * k + std::min<long>(k, n % team)); };
    run_tasks(team, team, [&](int k) { std::sort(at(k), at(k + 1), less); });
    for (long width = 1; width < team; width *= 2) {
        const int merges = static_cast<int>((team + 2 * width - 1) / (2 * width));
        run_tasks(merges, team, [&](int m) {
            const long left = 2 * width * m;
            const long middle = std::min<long>(team, left + width);
            const long right = std::min<long>(team, left + 2 * width);
            if (middle < right) std::inplace_merge(at(left), at(middle), at(right), less);
        });
    }
}

// Each row becomes a key of `words` 64-bit words: its responses, each less
// its column's smallest response, in just enough bits for the column's
// range, first column in the highest bits. Comparing keys word by word then
// orders rows as comparing their signed bytes does.
struct key_layout {
    int items = 0;
    int words = 1;
    std::vector<signed char> lowest;  // per column
    std::vector<int> bits;            // per column: 0 for a constant column
};

key_layout lay_out_keys(const matrix<signed char>& responses) {
    key_layout k;
    k.items = static_cast<int>(responses.rows.front().size());
    const std::size_t items = static_cast<std::size_t>(k.items);
    const long n = static_cast<long>(responses.rows.size());
    // Each block of rows finds its columns' ranges; the blocks' ranges are
    // then merged (smallest and largest do not depend on the order).
    constexpr long block_rows = 16384;
    const long blocks = (n + block_rows - 1) / block_rows;
    std::vector<int> block_low(static_cast<std::size_t>(blocks) * items, 127);
    std::vector<int> block_high(static_cast<std::size_t>(blocks) * items, -128);
    std::vector<char> block_ragged(static_cast<std::size_t>(blocks), 0);
    parallel_for(blocks, static_cast<double>(n) * k.items, [&](long b) {
        int* low = block_low.data() + static_cast<std::size_t>(b) * items;
        int* high = block_high.data() + static_cast<std::size_t>(b) * items;
        for (long r = b * block_rows; r < std::min(n, (b + 1) * block_rows); ++r) {
            const std::vector<signed char>& row = responses.rows[static_cast<std::size_t>(r)];
            if (row.size() != items) {
                block_ragged[static_cast<std::size_t>(b)] = 1;
                continue;
            }
            for (std::size_t i = 0; i < items; ++i) {
                low[i] = std::min<int>(low[i], row[i]);
                high[i] = std::max<int>(high[i], row[i]);
            }
        }
    });
    if (std::find(block_ragged.begin(), block_ragged.end(), 1) != block_ragged.end()) throw std::invalid_argument("response rows differ in length");
    std::vector<int> low(items, 127), high(items, -128);
    for (long b = 0; b < blocks; ++b)
        for (std::size_t i = 0; i < items; ++i) {
            low[i] = std::min(low[i], block_low[static_cast<std::size_t>(b) * items + i]);
            high[i] = std::max(high[i], block_high[static_cast<std::size_t>(b) * items + i]);
        }
    long total = 0;
    for (int i = 0; i < k.items; ++i) {
        int b = 0;
        while ((high[static_cast<std::size_t>(i)] - low[static_cast<std::size_t>(i)]) >> b) ++b;
        k.lowest.push_back(static_cast<signed char>(low[static_cast<std::size_t>(i)]));
        k.bits.push_back(b);
        total += b;
    }
    k.words = static_cast<int>(std::max(1L, (total + 63) / 64));
    return k;
}

void make_key(const key_layout& k, const std::vector<signed char>& row, std::uint64_t* key) {
    int word = 0;
    int free_bits = 64;
    std::uint64_t current = 0;
    for (int i = 0; i < k.items; ++i) {
        const int b = k.bits[static_cast<std::size_t>(i)];
        if (b == 0) continue;
        const std::uint64_t v = static_cast<std::uint64_t>(row[static_cast<std::size_t>(i)] - k.lowest[static_cast<std::size_t>(i)]);
        if (b <= free_bits) {
            current = (current << b) | v;
            free_bits -= b;
        } else {
            // The high bits close this word, the low ones open the next.
            const int low = b - free_bits;
            current = (current << free_bits) | (v >> low);
            key[word++] = current;
            current = v & ((std::uint64_t(1) << low) - 1);
            free_bits = 64 - low;
        }
    }
    if (word < k.words) key[word] = free_bits == 64 ? 0 : current << free_bits;
}

// Fills the row lists: rows ordered by key, then by row, so that equal
// rows stay in ascending order; a pattern starts wherever the key changes
// (equal keys are equal rows).
void sort_rows(const matrix<signed char>& responses, const key_layout& k,
               pattern_row_lists& lists) {
    const int n = static_cast<int>(responses.rows.size());
    const std::size_t w = static_cast<std::size_t>(k.words);
    std::vector<int>& order = lists.rows;
    std::vector<int>& start = lists.start;
    order.assign(static_cast<std::size_t>(n), 0);
    start.assign(1, 0);
    if (w == 1) {
        std::vector<std::pair<std::uint64_t, int>> keyed(static_cast<std::size_t>(n));
        parallel_for(n, static_cast<double>(n) * k.items, [&](long r) {
            std::uint64_t key = 0;
            make_key(k, responses.rows[static_cast<std::size_t>(r)], &key);
            keyed[static_cast<std::size_t>(r)] = {key, static_cast<int>(r)};
        });
        sort_distinct(keyed.begin(), keyed.end(), std::less<std::pair<std::uint64_t, int>>());
        for (int j = 0; j < n; ++j) {
            order[static_cast<std::size_t>(j)] = keyed[static_cast<std::size_t>(j)].second;
            if (j > 0 && keyed[static_cast<std::size_t>(j)].first != keyed[static_cast<std::size_t>(j) - 1].first)
                start.push_back(j);
        }
        start.push_back(n);
        return;
    }
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n) * w);
    parallel_for(n, static_cast<double>(n) * k.items, [&](long r) {
        make_key(k, responses.rows[static_cast<std::size_t>(r)], keys.data() + static_cast<std::size_t>(r) * w);
    });
    for (int r = 0; r < n; ++r) order[static_cast<std::size_t>(r)] = r;
    const auto key = [&](int r) { return keys.data() + static_cast<std::size_t>(r) * w; };
    sort_distinct(order.begin(), order.end(), [&](int a, int b) {
        const std::uint64_t* ka = key(a);
        const std::uint64_t* kb = key(b);
        for (std::size_t j = 0; j < w; ++j)
            if (ka[j] != kb[j]) return ka[j] < kb[j];
        return a < b;
    });
    for (int j = 1; j < n; ++j)
        if (!std::equal(key(order[static_cast<std::size_t>(j)]), key(order[static_cast<std::size_t>(j)]) + w,
                        key(order[static_cast<std::size_t>(j) - 1])))
            start.push_back(j);
    start.push_back(n);
}

}  // namespace

void build_pattern_table(const matrix<signed char>& responses, std::vector<double>& row_weights,
                         pattern_row_lists& pattern_rows, matrix<signed char>& patterns,
                         std::vector<double>& frequencies) {
    const int n = static_cast<int>(responses.rows.size());
    pattern_rows.clear();
    patterns.rows.clear();
    frequencies.clear();
    if (row_weights.empty()) row_weights.assign(static_cast<std::size_t>(n), 1.0);
    if (n == 0) return;
    const key_layout k = lay_out_keys(responses);
    sort_rows(responses, k, pattern_rows);

    // The patterns' rows are allocated here, on the calling thread: rows
    // allocated by the team's threads come from their own arenas and make
    // the process's peak larger (about 70 B per pattern for a million
    // rows). Each pattern then copies its first row and adds its rows'
    // 1 / w in row order, whichever thread takes it.
    const long s = static_cast<long>(pattern_rows.size());
    patterns = matrix<signed char>(static_cast<int>(s), k.items);
    frequencies.assign(static_cast<std::size_t>(s), 0.0);
    exception_trap trap;
    parallel_for(s, static_cast<double>(n) * k.items, [&](long l) {
        trap.run([&] {
            const pattern_row_lists::span rows = pattern_rows.rows_of(static_cast<std::size_t>(l));
            const std::vector<signed char>& first = responses.rows[static_cast<std::size_t>(rows[0])];
            std::copy(first.begin(), first.end(), patterns.rows[static_cast<std::size_t>(l)].begin());
            double f = 0.0;
            for (int row : rows) f += 1.0 / row_weights.at(static_cast<std::size_t>(row));
            frequencies[static_cast<std::size_t>(l)] = f;
        });
    });
    trap.rethrow();
}

}  // namespace quenmire
