#include "support/core/bundle.hpp"
#include "support/gui/site.hpp"

// Only the key the program was built with: nothing from the caller or the environment.
int main(int argc, char** argv) {
    return vesk::updater::bundle::privileged_swap_main(argc, argv, vesk::site::kUpdatePublicKey);
}
