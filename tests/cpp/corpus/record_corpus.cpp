/*
 * Re-records the corpus: writes the record of every case, one line each,
 * to the file named by the first argument (tests/cpp/corpus/recorded.txt
 * is the committed one).  Run it only after a deliberate change of the
 * library's results, and say in the commit why they changed.
 */
#include <cstdio>
#include <fstream>

#include "corpus.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s recorded.txt\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1]);
    for (int id = 0; id < corpus::case_count(); id++) out << corpus::run_case(id) << '\n';
    return out.good() ? 0 : 1;
}
