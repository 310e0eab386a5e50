// Checks of the reader facade's members that no Python method reaches:
// process_count, is_64bit and pvoid_size, before and after close().
//
//   test_reader_facade LOG EVENTS PROCESSES BITS
//
// The log comes from the project's log writer (tests/test_reader_facade.py
// writes it and runs this program); run without arguments, as the build's
// test loop does, there is nothing to check.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "check.h"
#include "nimbrel_reader.h"

using namespace nimbrel;

int main(int argc, char** argv) {
    if (argc == 1) {
        std::printf("nothing to check without a log (see tests/test_reader_facade.py)\n");
        return 0;
    }
    if (argc != 5) {
        std::printf("usage: %s LOG EVENTS PROCESSES BITS\n", argv[0]);
        return 2;
    }
    const unsigned long events = std::strtoul(argv[2], nullptr, 10);
    const unsigned long processes = std::strtoul(argv[3], nullptr, 10);
    const bool wide = std::string(argv[4]) == "64";
    try {
        NimbrelReader reader(argv[1]);
        CHECK(reader.event_count() == events);
        CHECK(reader.process_count() == processes);
        CHECK(reader.is_64bit() == wide);
        CHECK(reader.pvoid_size() == (wide ? 8 : 4));
        reader.close();
        // A closed reader answers as for an empty log.
        CHECK(reader.event_count() == 0);
        CHECK(reader.process_count() == 0);
        CHECK(!reader.is_64bit());
        CHECK(reader.pvoid_size() == 0);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    return report();
}
