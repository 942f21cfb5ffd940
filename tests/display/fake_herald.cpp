// Stands in for the mail settings dialog: runs for a second under the name it
// was copied to, then ends as a closed dialog does.
#include <chrono>
#include <thread>

int main() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
