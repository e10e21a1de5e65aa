#include "support/core/bundle.hpp"
#include "support/core/updater.hpp"

int main(int argc, char** argv) {
    return vesk::updater::bundle::privileged_swap_main(argc, argv,
                                                       vesk::updater::kDefaultPublicKey);
}
