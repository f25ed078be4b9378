// Requests without a file against a running server, spoken by python3 from the bytes
// alone: the identification answer, the connect type of a vault (plain record, no key
// exchange), an operation the server does not serve, and the notification requests.
#include "TransferFixture.h"
#include "notify/NotificationConnections.h"
#include "platform/ResultCodes.h"

namespace transfertest {
namespace {

class NonFileRequests : public TransferTest {
 protected:
  void configure() override {
    // Notices go out every second.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\Notifications", "SendInterval", 1),
              ERROR_SUCCESS);
  }
  // Runs `body` after a python3 prelude that sends a plain request header of `op` for
  // vault T; `c` is the connected socket, `rd(n)` reads exactly n bytes (b"" at the end).
  std::string python(int op, const std::string& body) {
    const std::string code =
        "import socket,struct,uuid,sys\n"
        "def text(s):\n b=s.encode('utf-16-le'); return struct.pack('<i',len(b))+b\n"
        "g=uuid.uuid4()\n"
        "b=struct.pack('<i',2)+g.bytes_le+struct.pack('<iiiiiqiBqd'," +
        std::to_string(op) +
        ",2,0,0,0,0,0,0,0,0.0)\n"
        "b+=text('" +
        kVault +
        "')+text('')+struct.pack('<i',0)+text('')+text('')+text('')+struct.pack('<ii',0,0)\n"
        "c=socket.create_connection(('127.0.0.1'," +
        std::to_string(port_) +
        "))\n"
        "c.settimeout(10)\n"
        "c.sendall(g.bytes_le+struct.pack('<ii',-1,len(b))+b)\n"
        "def rd(n):\n x=b''\n while len(x)<n:\n  r=c.recv(n-len(x))\n  if not r: return x\n  x+=r\n return x\n" +
        body;
    return plat::testing::pythonOutput(code);
  }
  // Runs `body` after a python3 prelude for the notification requests:
  // `open_request(op)` opens a connection with a plain request header of `op` for vault
  // T, `rd(c, n)` reads exactly n bytes (fewer at the end), `message(...)` makes a
  // 536-byte notification message, and `register(vault, event)` registers a client
  // (any arguments) and gives its connection, the status word, and the answer's id and
  // result.
  std::string noticePython(const std::string& body) {
    const std::string code =
        "import socket,struct,uuid,sys,time\n"
        "def text(s):\n b=s.encode('utf-16-le'); return struct.pack('<i',len(b))+b\n"
        "def open_request(op):\n"
        " g=uuid.uuid4()\n"
        " b=struct.pack('<i',2)+g.bytes_le+struct.pack('<iiiiiqiBqd',op,2,0,0,0,0,0,0,0,0.0)\n"
        " b+=text('T')+text('')+struct.pack('<i',0)+text('')+text('')+text('')+struct.pack('<ii',0,0)\n"
        " c=socket.create_connection(('127.0.0.1'," +
        std::to_string(port_) +
        "))\n"
        " c.settimeout(15)\n"
        " c.sendall(g.bytes_le+struct.pack('<ii',-1,len(b))+b)\n"
        " return c\n"
        "def rd(c,n):\n x=b''\n while len(x)<n:\n  r=c.recv(n-len(x))\n  if not r: return x\n  x+=r\n return x\n"
        "def message(cid,vault,event,a1,a2):\n"
        " m=bytearray(536); struct.pack_into('<i',m,0,cid); v=vault.encode('utf-16-le'); m[4:4+len(v)]=v\n"
        " struct.pack_into('<iiii',m,520,event,a1,a2,0); return bytes(m)\n"
        "def register(vault,event):\n"
        " c=open_request(109); w=rd(c,4); c.sendall(message(0,vault,event,-1,-1)); r=rd(c,536)\n"
        " return c,w,struct.unpack_from('<i',r,0)[0],struct.unpack_from('<I',r,532)[0]\n"
        "def request(op,cid,vault,event):\n"
        " c=open_request(op); rd(c,4); c.sendall(message(cid,vault,event,-1,-1)); r=rd(c,536); c.close()\n"
        " return struct.unpack_from('<I',r,532)[0]\n" +
        body;
    return plat::testing::pythonOutput(code);
  }
};

TEST_P(NonFileRequests, IdentifyAnswersZeroAndTheIdentificationValue) {
  EXPECT_EQ(python(260,
                   "w=rd(8); rest=rd(1)\n"
                   "sys.stdout.write('%s %s %d' % (w.hex(), hex(struct.unpack('<I',w[4:])[0]), len(rest)))\n"),
            "0000000053465643 0x43564653 0");
}

// The status word and the identification value leave in one send: a client that reads
// whatever has come finds all eight bytes in its first receive, on each of twenty
// conversations (sent apart, the first receive often holds the status word alone), and
// one that reads byte by byte the same bytes in the same order.
TEST_P(NonFileRequests, TheIdentificationAnswerLeavesInOneSendAndReadsTheSameByteByByte) {
  EXPECT_EQ(python(260,
                   "w=c.recv(64); rest=rd(1)\n"
                   "firsts=[len(w)]\n"
                   "for i in range(19):\n"
                   " d=socket.create_connection(c.getpeername()); d.settimeout(10)\n"
                   " d.sendall(g.bytes_le+struct.pack('<ii',-1,len(b))+b); firsts.append(len(d.recv(64))); d.close()\n"
                   "sys.stdout.write('%s %d %s' % (w.hex(), len(rest), sorted(set(firsts))))\n"),
            "0000000053465643 0 [8]");
  EXPECT_EQ(python(260,
                   "w=b''.join(c.recv(1) for i in range(8)); rest=rd(1)\n"
                   "sys.stdout.write('%s %d' % (w.hex(), len(rest)))\n"),
            "0000000053465643 0");
}

TEST_P(NonFileRequests, ConnectTypeTravelsInThePlainRecord) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "ConnectType", 0x17),
            ERROR_SUCCESS);
  // The record: user name, password, domain and SQL password fields, then connect type
  // (1540), result (1544) and user type (1548).
  const std::string exchange =
      "rec=bytearray(1552); rec[0:4]='ab'.encode('utf-16-le'); struct.pack_into('<iii',rec,1540,99,5,3)\n"
      "c.sendall(bytes(rec))\n"
      "w=rd(4); r=rd(1552)\n"
      "t,res,u=struct.unpack_from('<iii',r,1540)\n"
      "sys.stdout.write('%s %x %x %d %s' % (w.hex(), t, res & 0xffffffff, u, r[0:4].decode('utf-16-le')))\n";
  EXPECT_EQ(python(100, exchange), "00000000 7 0 3 ab");  // 0x17 masked with 0x2f
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "ConnectType", 4),
            ERROR_SUCCESS);
  EXPECT_EQ(python(100, exchange), "00000000 4 0 3 ab");
  // A vault without a connect type of its own and a server without a default.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(key, "ConnectType"), ERROR_SUCCESS);
  RegCloseKey(key);
  char expected[64];
  std::snprintf(expected, sizeof expected, "00000000 63 %x 3 ab", static_cast<uint32_t>(E_ZLC_CANT_READ_REGISTRY));
  EXPECT_EQ(python(100, exchange), expected);  // the connect type stays as the client sent it
}

TEST_P(NonFileRequests, AnOperationNotServedIsClosedWithoutAWord) {
  EXPECT_EQ(python(230, "sys.stdout.write(str(len(rd(4))))\n"), "0");
}

// A client that registers for an event of vault T (any arguments) receives the event
// that a second client posts; the registering connection stays open for the notices.
TEST_P(NonFileRequests, RegisteredClientReceivesAnEventPostedByAnother) {
  const std::string code =
      "a=open_request(109); w=rd(a,4); a.sendall(message(0,'T',3,-1,-1)); r=rd(a,536)\n"
      "cid,=struct.unpack_from('<i',r,0); res,=struct.unpack_from('<i',r,532)\n"
      "b=open_request(115); wb=rd(b,4); b.sendall(message(0,'T',3,5,6)); rb=rd(b,536)\n"
      "try:\n n=rd(a,536)\nexcept Exception:\n n=b''\n"
      "ev=struct.unpack_from('<iii',n,520) if len(n)==536 else ()\n"
      "name=n[4:518].decode('utf-16-le').rstrip(chr(0)) if len(n)==536 else ''\n"
      "sys.stdout.write('%s %d %d %s %s %s' % (w.hex(), cid>0, res, struct.unpack_from('<i',rb,532)[0], ev, name))\n";
  EXPECT_EQ(noticePython(code), "00000000 1 0 0 (3, 5, 6) T");
}

// The vault's name in another letter case is the same vault: a client of "T" gets the
// event posted for "t" (the notice carries the name as posted).
TEST_P(NonFileRequests, AClientGetsTheEventsOfItsVaultPostedInAnotherLetterCase) {
  const std::string code =
      "a,w,cid,res=register('T',3)\n"
      "b=open_request(115); rd(b,4); b.sendall(message(0,'t',3,5,6)); rb=rd(b,536)\n"
      "try:\n n=rd(a,536)\nexcept Exception:\n n=b''\n"
      "ev=struct.unpack_from('<iii',n,520) if len(n)==536 else ()\n"
      "name=n[4:518].decode('utf-16-le').rstrip(chr(0)) if len(n)==536 else ''\n"
      "sys.stdout.write('%d %x %s %s' % (cid>0, res, ev, name))\n";
  EXPECT_EQ(noticePython(code), "1 0 (3, 5, 6) t");
}

// Clients registered and removed again, each for a vault name of its own (the removal
// on a new connection, as clients do), leave no vault name behind in the registry.
TEST_P(NonFileRequests, RegisteringAndRemovingLeavesNoVaultNameBehind) {
  const std::string code =
      "bad=0\n"
      "for i in range(200):\n"
      " a,w,cid,res=register('N%d' % i,3)\n"
      " bad+=res!=0 or request(110,cid,'N%d' % i,3)!=0\n"
      " a.close()\n"
      "sys.stdout.write(str(bad))\n";
  EXPECT_EQ(noticePython(code), "0");
  const NotificationCensus census = gpoGetNotificationConnections()->msTakeCensus();
  EXPECT_EQ(census.clients, 0u);
  EXPECT_EQ(census.vaultNames, 0u);
}

// Ids cannot be guessed from one another (another connection of the same host trying
// the id after one of them fails), one host registers no more clients than its bound
// (32 by default; the refusal carries E_ZLC_TOO_MANY_FILES and id 0), and a client whose
// peer closed its socket makes room for a new one at once.
TEST_P(NonFileRequests, ClientIdsAreUnguessableAndEachHostHasABound) {
  const std::string code =
      "kept=[register('T',3) for i in range(32)]\n"
      "ids=sorted(k[2] for k in kept)\n"
      "fine=all(k[3]==0 for k in kept) and ids[0]>0 and len(set(ids))==32\n"
      "apart=all(b-a>1 for a,b in zip(ids,ids[1:]))\n"
      "c,wc,idc,rc=register('T',3)\n"
      "guess=request(110,kept[0][2]+1,'T',3)\n"
      "kept[5][0].close()\n"
      "d,wd,idd,rd_=register('T',3)\n"
      "sys.stdout.write('%d %d %x %d %x %d %x' % (fine, apart, rc, idc, guess, idd>0, rd_))\n";
  EXPECT_EQ(noticePython(code), "1 1 80040410 0 80004005 1 0");
}

INSTANTIATE_TEST_SUITE_P(Current, NonFileRequests, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
