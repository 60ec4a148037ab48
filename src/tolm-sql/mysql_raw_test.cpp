#include "mysql_raw.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tolm_sql::detail {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  int ours = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    close_peer();
  }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
};

// What the quick wait says for each state of the socket; the client's next
// read must still find every byte the server sent.
TEST(ReadableSoonTest, SaysWhetherTheNextReadFindsSomething) {
  enum class Peer { Sent, Closed, Silent, NoSocket };
  struct Case {
    const char* name;
    Peer peer;
    bool readable;
  };
  const Case cases[] = {
      {"answer waiting", Peer::Sent, true},
      {"server closed", Peer::Closed, true},
      {"nothing yet", Peer::Silent, false},
      {"no socket", Peer::NoSocket, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair s;
    ASSERT_GE(s.ours, 0);
    if (c.peer == Peer::Sent) {
      ASSERT_EQ(::write(s.peer, "row", 3), 3);
    }
    if (c.peer == Peer::Closed) s.close_peer();
    const int fd = c.peer == Peer::NoSocket ? -1 : s.ours;
    EXPECT_EQ(readable_soon(fd, 200us), c.readable);
    if (c.peer == Peer::Sent) {
      char buf[8] = {};
      ASSERT_EQ(::read(s.ours, buf, sizeof(buf)), 3);
      EXPECT_EQ(std::string(buf, 3), "row");
    }
  }
}

// An answer that comes while it looks is taken, not only one already there.
TEST(ReadableSoonTest, TakesAnAnswerThatComesWhileItLooks) {
  SocketPair s;
  ASSERT_GE(s.ours, 0);
  std::thread server([&s] {
    std::this_thread::sleep_for(2ms);
    (void)!::write(s.peer, "x", 1);
  });
  // Far longer than the answer takes, so the outcome does not hang on the
  // machine's load.
  EXPECT_TRUE(readable_soon(s.ours, 10s));
  server.join();
}

}  // namespace
}  // namespace tolm_sql::detail
