#include "app/entry.hpp"

int main(int argc, char** argv) {
    return klv::app::main(argc, argv);
}
