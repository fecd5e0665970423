/*
 * Every case of the corpus must reproduce its recorded line exactly: the
 * same convergence flag, cens_det_flag, printed text and output bytes.
 * The cases are split into shards so that ctest can run them in parallel.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "corpus.h"

namespace {

const int n_shards = 8;

const std::vector<std::string>& recorded()
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> v;
        std::ifstream in(KETUMO_CORPUS_RECORD);
        for (std::string line; std::getline(in, line);) v.push_back(line);
        return v;
    }();
    return lines;
}

class Corpus : public ::testing::TestWithParam<int> {};

TEST_P(Corpus, ReproducesEveryRecordedOutputBitForBit)
{
    ASSERT_EQ((int) recorded().size(), corpus::case_count())
        << "the record " << KETUMO_CORPUS_RECORD << " does not match the generator";
    for (int id = GetParam(); id < corpus::case_count(); id += n_shards)
        EXPECT_EQ(corpus::run_case(id), recorded()[id]);
}

INSTANTIATE_TEST_SUITE_P(Shards, Corpus, ::testing::Range(0, n_shards));

}  // namespace
