#include "support/core/bundle.hpp"

int main(int argc, char** argv) {
    return vesk::updater::bundle::privileged_swap_main(argc, argv);
}
