/*
 * Lets a second launch hand over to the running host through a named local socket.
 * reopen_channel_name gives both launches the same name. ask_running_host_to_reopen connects as a
 * client and sends one request byte. listen_for_reopen serves that name and calls the reopen
 * callback whenever a received chunk contains the byte.
 */
#include "host/window/reopen.h"

#include <QCryptographicHash>
#include <QLocalSocket>

namespace orvi::host {
namespace {

constexpr int CONNECT_TIMEOUT_MS = 1000;
constexpr char REOPEN_REQUEST = 'r';

}  // namespace

// Example: bundle identifier "a.b", uid 501 and any home give "a.b.501." followed by 16 hex
// digits, the first 8 bytes of the home's SHA-256.
std::string reopen_channel_name(const std::string& bundle_identifier, unsigned uid,
                                const std::string& home) {
  // Hashed: a home path can be longer than a socket path may be.
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(home), QCryptographicHash::Sha256)
          .toHex()
          .left(16);
  return bundle_identifier + "." + std::to_string(uid) + "." + digest.toStdString();
}

bool ask_running_host_to_reopen(const std::string& name) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(name));
  // If nobody accepts within a second, no host is running, and the caller goes on to start its
  // own.
  if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) return false;
  socket.write(&REOPEN_REQUEST, 1);
  if (!socket.waitForBytesWritten(CONNECT_TIMEOUT_MS)) return false;
  socket.disconnectFromServer();
  return true;
}

std::unique_ptr<QLocalServer> listen_for_reopen(const std::string& name,
                                                std::function<void()> reopen) {
  auto server = std::make_unique<QLocalServer>();
  // Only this user may ask.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  const QString qname = QString::fromStdString(name);
  if (!server->listen(qname)) {
    // Left behind by a host that did not end cleanly: nobody answered on it just now.
    QLocalServer::removeServer(qname);
    if (!server->listen(qname)) return nullptr;
  }
  // The server object is also the context of the connection, so the handler goes away with the
  // server.
  QLocalServer* raw = server.get();
  QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, reopen = std::move(reopen)] {
    while (QLocalSocket* socket = raw->nextPendingConnection()) {
      auto take = [socket, reopen] {
        if (socket->bytesAvailable() == 0) return;
        if (socket->readAll().contains(REOPEN_REQUEST)) reopen();
        socket->disconnectFromServer();
      };
      QObject::connect(socket, &QLocalSocket::readyRead, socket, take);
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // Called once here because the byte may have arrived before readyRead was connected; an
      // empty socket waits for readyRead instead.
      take();
    }
  });
  return server;
}

}  // namespace orvi::host
