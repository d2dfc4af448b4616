// compare-observations LEFT_NAME LEFT_FILE RIGHT_NAME RIGHT_FILE
// Prints every difference with its case and every reported fault; one summary
// line last. Exit 0 when the runs agree and neither reports a fault, 1 otherwise,
// 2 when a file cannot be read.
#include <fstream>
#include <iostream>
#include <sstream>

#include "compare.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: compare-observations LEFT_NAME LEFT_FILE RIGHT_NAME RIGHT_FILE\n";
        return 2;
    }
    std::string text[2];
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(argv[2 + 2 * i], std::ios::binary);
        if (!in) {
            std::cerr << argv[2 + 2 * i] << ": cannot be read\n";
            return 2;
        }
        std::stringstream s;
        s << in.rdbuf();
        text[i] = s.str();
    }
    const auto c = observations::compare(argv[1], text[0], argv[3], text[1]);
    for (const auto& line : c.report) std::cout << line << '\n';
    std::cout << argv[1] << " against " << argv[3] << ": " << c.cases << " cases, " << c.observations
              << " observations, " << c.differences << " differences, " << c.faults << " faults\n";
    return c.same() ? 0 : 1;
}
