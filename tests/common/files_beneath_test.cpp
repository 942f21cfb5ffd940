// The walk below a data root: no symbolic link is followed at any level, no
// FIFO, socket or device is read or written, what is refused is named, and
// what is created gets the shared modes and the root's group whatever the
// umask.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/platform/files.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_folder.h"

namespace korval::files {
namespace {

namespace fs = std::filesystem;
using korval::testing::ChildOutcome;
using korval::testing::GetBytes;
using korval::testing::InChild;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

// A data root with a group folder, and a folder beside it that stands for
// everything outside the root (/etc, another user's home).
struct Root {
  TempFolder top;
  std::string root = top / "data/";
  std::string outside = top / "outside/";
  Root() {
    fs::create_directories(root + "7001");
    fs::create_directories(outside);
    PutBytes(outside + "victim", "precious");
    AddDataRoot(root);
    ClearRefusal();
  }
};

TEST(BeneathTest, NoOperationReachesThroughALinkAtAnyLevel) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& path)> operation;
  } cases[] = {
      {"ReadFile", [](const std::string& p) { return ReadFile(p).has_value(); }},
      {"WriteFile", [](const std::string& p) { return WriteFile(p, "evil"); }},
      {"WriteLines", [](const std::string& p) { return WriteLines(p, {"evil"}); }},
      {"AppendLine", [](const std::string& p) { return AppendLine(p, "evil"); }},
      {"WriteAt", [](const std::string& p) {
         const uint8_t byte[] = {'X'};
         return WriteAt(p, 0, byte, Create::IfMissing);
       }},
      {"Touch", [](const std::string& p) { return Touch(p) && StatEntry(p)->st_size == 0; }},
      {"CreateWhole", [](const std::string& p) {
         const uint8_t bytes[] = {'e', 'v', 'i', 'l'};
         return CreateWhole(p, bytes, nullptr) == Made::Created;
       }},
      {"LockedFile", [](const std::string& p) {
         return LockedFile(p, LockedFile::Mode::ReadWrite, true).ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Root r;  // the file itself is a link out of the root
      fs::create_symlink(r.outside + "victim", r.root + "7001/UPSNameList.txt");
      EXPECT_FALSE(c.operation(r.root + "7001/UPSNameList.txt"));
      EXPECT_EQ(GetBytes(r.outside + "victim"), "precious");
      EXPECT_NE(LastRefusal().find(r.root + "7001/UPSNameList.txt"), std::string::npos)
          << LastRefusal();
    }
    {
      Root r;  // a folder on the way is a link out of the root
      fs::create_symlink(r.outside, r.root + "7002");
      EXPECT_FALSE(c.operation(r.root + "7002/victim"));
      EXPECT_EQ(GetBytes(r.outside + "victim"), "precious");
      EXPECT_NE(LastRefusal().find(r.root + "7002"), std::string::npos) << LastRefusal();
      EXPECT_FALSE(fs::exists(r.outside + ".victim.tmp"));
    }
  }
}

// Every way of opening a file below the root, each reporting whether it got
// what it asked for.
struct Operation {
  const char* what;
  std::function<bool(const std::string& path)> run;
};
const Operation kOpenings[] = {
    {"ReadFile", [](const std::string& p) { return ReadFile(p).has_value(); }},
    {"ReadLines", [](const std::string& p) { return ReadLines(p).has_value(); }},
    {"WriteFile", [](const std::string& p) { return WriteFile(p, "evil"); }},
    {"AppendLine", [](const std::string& p) { return AppendLine(p, "evil"); }},
    {"WriteAt", [](const std::string& p) {
       const uint8_t byte[] = {'X'};
       return WriteAt(p, 0, byte, Create::IfMissing);
     }},
    {"Touch", [](const std::string& p) { return Touch(p); }},
    {"LockedFile Read", [](const std::string& p) {
       return LockedFile(p, LockedFile::Mode::Read, false).ok();
     }},
    {"LockedFile Append", [](const std::string& p) {
       return LockedFile(p, LockedFile::Mode::Append, true).ok();
     }},
    {"OpenFile for writing", [](const std::string& p) {
       const int fd = OpenFile(p, O_WRONLY);
       return fd >= 0 && close(fd) == 0;
     }},
};

// The operation in a child with an alarm (an open or a read of a FIFO would
// wait there for ever): its result, then why it was refused.
ChildOutcome Attempt(const Operation& operation, const std::string& path) {
  return InChild([&] {
    const bool done = operation.run(path);
    return std::string(done ? "1" : "0") + LastRefusal();
  });
}

// A FIFO, alone or with its other end held open, or a socket where a file of
// the suite belongs: every opening returns at once, refuses it by name and
// kind, and nothing goes in or out of it.
TEST(BeneathTest, AFifoOrASocketIsRefusedAtOnceByEveryOpening) {
  enum class Plant { Fifo, FifoHeldOpen, Socket };
  const struct {
    const char* what;
    Plant plant;
    const char* kind;
  } plants[] = {
      {"a FIFO without a peer", Plant::Fifo, "it is a FIFO"},
      {"a FIFO whose other end is held open", Plant::FifoHeldOpen, "it is a FIFO"},
      {"a socket with a listener", Plant::Socket, "it is a socket"},
  };
  for (const auto& plant : plants) {
    for (const Operation& operation : kOpenings) {
      SCOPED_TRACE(std::string(plant.what) + ", " + operation.what);
      Root r;
      const std::string path = r.root + "7001/DisData.Dat";
      int peer = -1;
      if (plant.plant == Plant::Socket) {
        peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(peer, 1), 0);
      } else {
        ASSERT_EQ(mkfifo(path.c_str(), 0660), 0);
        if (plant.plant == Plant::FifoHeldOpen)
          peer = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      }
      const ChildOutcome outcome = Attempt(operation, path);
      ASSERT_TRUE(outcome.returned) << "it waited on the planted entry";
      EXPECT_EQ(outcome.answer.substr(0, 1), "0");
      EXPECT_NE(outcome.answer.find("refused \"" + path + "\": " + plant.kind),
                std::string::npos)
          << outcome.answer;
      EXPECT_EQ(KindOf(path), Kind::Other) << "the entry is left as it was";
      if (plant.plant == Plant::FifoHeldOpen) {
        char byte;
        EXPECT_EQ(read(peer, &byte, 1), -1) << "nothing was written into the FIFO";
      }
      if (peer >= 0)
        close(peer);
    }
  }
}

// Told once per path and process, not at every attempt (a program that looks
// every second would fill the log).
TEST(BeneathTest, ARefusedFifoIsToldOnce) {
  Root r;
  const std::string path = r.root + "Cmdbuffer.Dat";
  ASSERT_EQ(mkfifo(path.c_str(), 0660), 0);
  const ChildOutcome outcome = InChild([&] {
    for (int tick = 0; tick < 3; ++tick) {
      ReadFile(path);
      AppendLine(path, "x");
    }
    return LastRefusal();
  });
  ASSERT_TRUE(outcome.returned) << "it waited on the FIFO";
  const std::string told = "refused \"" + path + "\": it is a FIFO";
  const size_t first = outcome.errors.find(told);
  EXPECT_NE(first, std::string::npos) << outcome.errors;
  EXPECT_EQ(outcome.errors.find(told, first + 1), std::string::npos) << outcome.errors;
}

// A device file (one restored from a backup, say) is refused like a FIFO.
TEST(BeneathTest, ADeviceIsRefused) {
  Root r;
  const std::string path = r.root + "7001/IPList.txt";
  struct statvfs volume {};
  if (statvfs(r.root.c_str(), &volume) == 0 && (volume.f_flag & ST_NODEV) != 0)
    GTEST_SKIP() << "the temporary folder is on a file system mounted nodev";
  if (mknod(path.c_str(), S_IFCHR | 0660, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device file here (needs CAP_MKNOD): " << std::strerror(errno);
  const ChildOutcome outcome = Attempt(kOpenings[0], path);
  ASSERT_TRUE(outcome.returned);
  EXPECT_NE(outcome.answer.find("0refused \"" + path + "\": it is a character device"),
            std::string::npos)
      << outcome.answer;
}

// O_NONBLOCK, which every open below the root adds, is taken off again: a
// regular file behaves as it was asked for.
TEST(BeneathTest, ARegularFileKeepsTheFlagsItWasOpenedWith) {
  Root r;
  const std::string path = r.root + "7001/IPList.txt";
  PutBytes(path, "10.0.0.1\r\n");
  for (const int asked : {O_RDONLY, O_RDWR | O_APPEND, O_RDONLY | O_NONBLOCK}) {
    SCOPED_TRACE(asked);
    const int fd = OpenFile(path, asked);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), asked & (O_NONBLOCK | O_APPEND));
    close(fd);
  }
}

TEST(BeneathTest, FoldersAndListsSeeLinksAsLinksAndRemoveOnlyTheLink) {
  Root r;
  fs::create_symlink(r.outside, r.root + "7002");
  fs::create_symlink(r.outside + "victim", r.root + "7001/Cmd.Dat");
  EXPECT_FALSE(IsDirectory(r.root + "7002"));
  EXPECT_FALSE(IsDirectory(r.root + "7002/"));
  EXPECT_FALSE(MakeDirectory(r.root + "7002"));
  EXPECT_FALSE(MakeDirectory(r.root + "7002/10.0.0.1"));
  EXPECT_FALSE(fs::exists(r.outside + "10.0.0.1"));
  EXPECT_EQ(KindOf(r.root + "7002"), Kind::Link);
  EXPECT_FALSE(ListFolder(r.root + "7002/").has_value());
  EXPECT_FALSE(RemoveFolder(r.root + "7002"));
  // Resolve looks names up in the folder it holds, not in the link's target.
  EXPECT_EQ(Resolve(r.root, "7002/VICTIM"), r.root + "7002/VICTIM");
  const auto listed = ListFolder(r.root + "7001");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].kind, Kind::Link);
  EXPECT_TRUE(Remove(r.root + "7001/Cmd.Dat"));
  EXPECT_TRUE(Remove(r.root + "7002"));
  EXPECT_EQ(GetBytes(r.outside + "victim"), "precious");
}

TEST(BeneathTest, TheRootItselfMayBeALinkAndIsFoundAgainWhenReplaced) {
  Root r;
  const std::string linked = r.top / "linked";
  fs::create_symlink(r.root, linked);
  AddDataRoot(linked);
  EXPECT_TRUE(WriteFile(linked + "/7001/IPList.txt", "10.0.0.1\r\n"));
  EXPECT_EQ(GetBytes(r.root + "7001/IPList.txt"), "10.0.0.1\r\n");
  // Replaced under the same name: the next use opens the new root.
  fs::rename(r.root, r.top / "old");
  fs::create_directories(r.root + "7001");
  EXPECT_EQ(ReadFile(r.root + "7001/IPList.txt"), std::nullopt);
  EXPECT_TRUE(AppendLine(r.root + "7001/IPList.txt", "10.0.0.2"));
  EXPECT_EQ(GetBytes(r.root + "7001/IPList.txt"), "10.0.0.2\r\n");
  // No way up and out either.
  EXPECT_FALSE(WriteFile(r.root + "7001/../../outside/victim", "evil"));
  EXPECT_EQ(GetBytes(r.outside + "victim"), "precious");
}

// What was reached once is walked again at the next use: a folder or file
// swapped for a link between two uses is refused, and a root link pointed
// elsewhere is followed to its new folder.
TEST(BeneathTest, ALinkPlantedAfterAUseIsMetAtTheNextUse) {
  struct Case {
    const char* what;
    const char* swapped;   // below the root, replaced by a link
    const char* pointsTo;  // to this below outside/
  } cases[] = {
      {"the device folder", "7001/10.0.0.1", ""},
      {"the month folder", "7001/10.0.0.1/12", ""},
      {"the file", "7001/10.0.0.1/12/20261219.CSV", "20261219.CSV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Root r;
    const std::string day = r.root + "7001/10.0.0.1/12/20261219.CSV";
    fs::create_directories(r.root + "7001/10.0.0.1/12");
    fs::create_directories(r.outside + "12");
    PutBytes(r.outside + "12/20261219.CSV", "precious");
    PutBytes(r.outside + "20261219.CSV", "precious");
    ASSERT_TRUE(AppendLine(day, "10:00:00"));
    ASSERT_EQ(ReadFile(day), "10:00:00\r\n");
    fs::rename(r.root + c.swapped, r.top / "moved");
    fs::create_symlink(r.outside + c.pointsTo, r.root + c.swapped);
    EXPECT_FALSE(AppendLine(day, "10:01:00"));
    EXPECT_EQ(ReadFile(day), std::nullopt);
    EXPECT_EQ(GetBytes(r.outside + "12/20261219.CSV"), "precious");
    EXPECT_EQ(GetBytes(r.outside + "20261219.CSV"), "precious");
    EXPECT_NE(LastRefusal().find(r.root + c.swapped), std::string::npos) << LastRefusal();
  }
  Root r;  // the root is a link, pointed at another folder between two uses
  const std::string linked = r.top / "linked";
  const std::string other = r.top / "other/";
  fs::create_directories(other + "7001");
  fs::create_symlink(r.root, linked);
  AddDataRoot(linked);
  EXPECT_TRUE(AppendLine(linked + "/7001/LastEvent.Txt", "first"));
  fs::remove(linked);
  fs::create_symlink(other, linked);
  EXPECT_TRUE(AppendLine(linked + "/7001/LastEvent.Txt", "second"));
  EXPECT_EQ(GetBytes(r.root + "7001/LastEvent.Txt"), "first\r\n");
  EXPECT_EQ(GetBytes(other + "7001/LastEvent.Txt"), "second\r\n");
}

// In a turn the root is looked at once: a root link pointed elsewhere during
// the turn takes effect at the next one, while every path below the root is
// still walked afresh at each use.
TEST(BeneathTest, ARootTurnLooksAtTheRootOnceAndStillWalksEveryPath) {
  Root r;
  const std::string linked = r.top / "linked";
  const std::string other = r.top / "other/";
  fs::create_directories(other + "7001");
  fs::create_symlink(r.root, linked);
  AddDataRoot(linked);
  {
    RootTurn turn;
    EXPECT_TRUE(AppendLine(linked + "/7001/LastEvent.Txt", "first"));
    fs::remove(linked);
    fs::create_symlink(other, linked);
    {
      RootTurn inner;  // a nested turn is part of the outer one
      EXPECT_TRUE(AppendLine(linked + "/7001/LastEvent.Txt", "same turn"));
    }
    EXPECT_TRUE(AppendLine(linked + "/7001/LastEvent.Txt", "still the same turn"));
    fs::rename(r.root + "7001", r.top / "moved");
    fs::create_symlink(r.outside, r.root + "7001");
    EXPECT_FALSE(AppendLine(linked + "/7001/victim", "evil"));
    EXPECT_EQ(GetBytes(r.outside + "victim"), "precious");
  }
  EXPECT_EQ(GetBytes(r.top / "moved/LastEvent.Txt"), "first\r\nsame turn\r\nstill the same turn\r\n");
  {
    RootTurn turn;
    EXPECT_TRUE(AppendLine(linked + "/7001/LastEvent.Txt", "next turn"));
  }
  EXPECT_EQ(GetBytes(other + "7001/LastEvent.Txt"), "next turn\r\n");
}

TEST(BeneathTest, NewEntriesGetTheSharedModesAndTheRootsGroupWhateverTheUmask) {
  Root r;
  // A group the test process need not belong to when run as root; otherwise
  // its own, which still shows that the mode does not come from the umask.
  const gid_t group = geteuid() == 0 ? 4242 : getegid();
  ASSERT_EQ(chown(r.root.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(chmod(r.root.c_str(), 0770), 0);  // not setgid: the group must be set, not inherited
  const mode_t old = umask(022);
  const uint8_t record[8] = {5};
  EXPECT_TRUE(MakeDirectory(r.root + "7003"));
  EXPECT_TRUE(WriteLines(r.root + "7003/IPList.txt", {"10.0.0.1"}));
  EXPECT_TRUE(AppendLine(r.root + "LastEvent.Txt", "x"));
  EXPECT_EQ(CreateWhole(r.root + "Cmdbuffer.Dat", record, nullptr), Made::Created);
  EXPECT_TRUE(Touch(r.root + "7003/Cmdbuffer.Dat"));
  umask(old);
  const auto folder = StatEntry(r.root + "7003");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->st_mode & 07777, kSharedFolderMode);
  EXPECT_EQ(folder->st_gid, group);
  for (const char* name :
       {"7003/IPList.txt", "LastEvent.Txt", "Cmdbuffer.Dat", "7003/Cmdbuffer.Dat"}) {
    SCOPED_TRACE(name);
    const auto file = StatEntry(r.root + name);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->st_mode & 07777, kSharedFileMode);
    EXPECT_EQ(file->st_gid, group);
  }
  // An existing file keeps its mode: only what is created is set.
  PutBytes(r.root + "7003/KORVAL.ini", "");
  chmod((r.root + "7003/KORVAL.ini").c_str(), 0600);
  EXPECT_TRUE(WriteFile(r.root + "7003/KORVAL.ini", "[a]\r\n"));
  EXPECT_EQ(StatEntry(r.root + "7003/KORVAL.ini")->st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace korval::files
