/*
 * Derives a socket path from the data folder, tries to reach a running copy through it, and
 * otherwise listens there for later launches. hand_over_to_running_instance has to be tried before
 * serve_second_launches, because the latter removes whatever socket lies at the path, a live one
 * included. With an empty path the first reports no instance and the second does not listen.
 */
#include "shell/single_instance.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <cstdio>

#include "lib/instance.hpp"
#include "util/fd.hpp"

namespace tess::shell {

QString instance_socket(const Folders& folders) {
  QByteArray data = folders.app_data ? QByteArray::fromStdString(folders.app_data->string()) : QByteArray();
  // Sixteen hex digits are the first 8 bytes of the hash, a fixed length however long the folder's
  // path is.
  const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().left(16);
  auto path = instance_socket_path(folders, digest.toStdString());
  if (!path) {
    std::fprintf(stderr, "tessarine: no single-instance socket: %s\n", path.error().c_str());
    return {};
  }
  return QString::fromStdString(path->string());
}

bool hand_over_to_running_instance(const QString& path, int argc, char** argv) {
  if (path.isEmpty()) return false;
  UniqueFd connected = connect_to_running_instance(path.toStdString());
  if (!connected) return false;
  QLocalSocket socket;
  // release() gives up ownership, so that UniqueFd does not close the descriptor while the
  // QLocalSocket uses it.
  if (!socket.setSocketDescriptor(connected.release())) return false;
  QJsonArray args;
  for (int i = 0; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
  QJsonObject message{{"args", args}, {"cwd", QDir::currentPath()}};
  socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact));
  // Waits at most one second for the bytes to go out, as nothing here runs an event loop to send
  // them.
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

void serve_second_launches(QLocalServer& server, const QString& path, ShellWindow& window) {
  if (!path.isEmpty()) {
    // What lies at the path in our private folder is a socket an earlier run of ours left.
    QLocalServer::removeServer(path);
    // The access option has to be set before listen() to take effect.
    server.setSocketOptions(QLocalServer::UserAccessOption);
    server.listen(path);
  }
  QObject::connect(&server, &QLocalServer::newConnection, [&server, &window] {
    // One signal can stand for several waiting connections, so the loop empties the queue.
    while (QLocalSocket* peer = server.nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      if (!peer_is_same_user(static_cast<int>(peer->socketDescriptor()))) {
        peer->abort();
        continue;
      }
      // The arguments of the second launch are not acted on; it only brings this window up.
      window.focus_main();
    }
  });
  // The handlers hold `server` by reference, so it must outlive any relaunch through `window`.
  window.set_release_instance([&server, path] {
    server.close();
    if (!path.isEmpty()) QLocalServer::removeServer(path);
  });
}

}  // namespace tess::shell
