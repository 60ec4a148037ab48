/*
 * Runs the four debug transfer commands as coroutines. The put commands confine the path, hash the
 * file on the blocking pool, then register the result with the chunk manager and have a writer
 * track the existing file as its source. The get commands confine the target, hand a writer and a
 * list of remotes to a download task, and wait for it. Progress and success text go through the
 * reply writer and end in an empty outcome, while a failure is returned as the outcome's text. The
 * chunk transfer may be absent, so host.ndn is checked before it is used.
 */
#include <functional>
#include <string>
#include <variant>

#include "debug/commands.h"
#include "debug/transfer.h"
#include "tolm_asio/blocking.h"
#include "tolm_yro/ndn/chunk/chunk_manager.h"
#include "tolm_yro/ndn/download/download_context.h"
#include "tolm_yro/ndn/download/task_root.h"
#include "tolm_yro/ndn/utils/chunk_list_layout.h"
#include "tolm_yro/ndn/utils/local_chunk_list_writer.h"
#include "tolm_yro/ndn/utils/local_chunk_writer.h"

namespace tolm_yro::debug::commands {

namespace {

constexpr std::string_view kNoChunkTransfer = "Err: the stack has no chunk transfer\r\n";

// The head brings its own separator, since the replies differ: "put chunk err: " has a colon,
// "track file err " has none.
std::string with_end(std::string_view head, const tolm_base::HalvoError& e) {
  return std::string(head) + e.to_string() + "\r\n";
}

std::vector<std::unique_ptr<ndn::chunk::ChunkSink>> one_writer(std::unique_ptr<ndn::chunk::ChunkSink> w) {
  // A unique_ptr cannot be copied out of an initializer list, so the vector is filled by a move.
  std::vector<std::unique_ptr<ndn::chunk::ChunkSink>> out;
  out.push_back(std::move(w));
  return out;
}

}  // namespace

boost::asio::awaitable<CommandOutcome> put_chunk(TransferHost host, ReplyWriter& out,
                                                 const DebugCommand::PutChunk& cmd) {
  auto real = transfer::confine(host.folder, cmd.local_path);
  if (!real.ok()) co_return with_end("put chunk err: ", real.error());
  // The captures are copies, so the job owns its inputs while it runs on another thread. The file
  // is read there because the reads block and would hold up the other coroutines of this executor.
  std::function<std::variant<ChunkId, std::string>()> read = [text = cmd.local_path, folder = host.folder,
                                                               path = *real, max_len = host.max_chunk_len] {
    return transfer::chunk_of_file(text, folder, path, max_len);
  };
  auto chunk = co_await tolm_asio::run_blocking(std::move(read));
  // A string in the variant is a finished reply from the reader and ends the command; otherwise
  // the variant holds the chunk id.
  if (auto* reply = std::get_if<std::string>(&chunk)) co_return std::move(*reply);
  if (!host.ndn) co_return std::string(kNoChunkTransfer);
  const ChunkId id = std::get<ChunkId>(chunk);
  auto& manager = host.ndn->chunk_manager();
  // The chunk is made known to the manager before the writer tracks the file behind it, and a
  // failure here ends the command before that writer exists.
  auto tracked = co_await manager.track_chunk(id);
  if (!tracked.ok()) co_return with_end("put chunk err: ", tracked.error());
  // The file itself is the chunk: no temporary file, nothing written.
  const ndn::utils::LocalChunkWriter writer(*real, std::nullopt, id, manager.ndc(), manager.tracker());
  auto placed = co_await writer.track();
  if (!placed.ok()) co_return with_end("put chunk err: ", placed.error());
  co_await out.write("put chunk success. chunk_id: " + id.to_string() + "\r\n");
  co_return std::nullopt;
}

boost::asio::awaitable<CommandOutcome> put_file(TransferHost host, ReplyWriter& out, const DebugCommand::PutFile& cmd) {
  auto real = transfer::confine(host.folder, cmd.local_path);
  if (!real.ok()) co_return with_end("track file err ", real.error());
  std::error_code ec;
  // confine lets a missing file pass, so it is caught here, before the progress line is sent. With
  // the error code overload a failed check also yields false and gets the same reply instead of
  // throwing.
  if (!std::filesystem::exists(*real, ec)) co_return cmd.local_path + " not exists\r\n";
  co_await out.write("calculate chunkid by file..\r\n");
  std::function<std::variant<std::string, transfer::FileOfPath>()> read = [folder = host.folder, path = *real] {
    return transfer::file_of(folder, path);
  };
  auto made = co_await tolm_asio::run_blocking(std::move(read));
  if (auto* reply = std::get_if<std::string>(&made)) co_return std::move(*reply);
  if (!host.ndn) co_return std::string(kNoChunkTransfer);
  // These are references into made, which lives in the coroutine frame and so stays valid across
  // the awaits below.
  auto& [file, encoded] = std::get<transfer::FileOfPath>(made);
  auto& manager = host.ndn->chunk_manager();
  // The manager gets a clone because the layout is still to be built from file.
  auto tracked = co_await manager.track_file(file.clone());
  if (!tracked.ok()) co_return with_end("track file err ", tracked.error());
  auto layout = ndn::utils::ChunkListLayout::from_file(file);
  if (!layout.ok()) co_return with_end("track file err ", layout.error());
  const ndn::utils::LocalChunkListWriter writer(host.ndn->executor(), *real, *layout, manager.ndc(),
                                                manager.tracker());
  // The index goes along with the id because ids need not be unique: two identical 10 MiB
  // stretches of a file share one id and differ only by position.
  for (size_t i = 0; i < (*layout)->chunks.size(); ++i) {
    auto placed = co_await writer.track_chunk_at((*layout)->chunks[i], i);
    if (!placed.ok()) co_return with_end("track file err ", placed.error());
  }
  // The id printed is the whole encoded File in hex, not a hash of it, so it grows with the number
  // of chunks.
  co_await out.write("put file sucess. file_id: " + transfer::file_id_text(encoded) + "\r\n");
  co_return std::nullopt;
}

boost::asio::awaitable<CommandOutcome> get_chunk(TransferHost host, ReplyWriter& out,
                                                 const DebugCommand::GetChunk& cmd) {
  // Checked first here, unlike in the put commands, as there is no local file to hash before the
  // transfer is needed.
  if (!host.ndn) co_return std::string(kNoChunkTransfer);
  auto real = transfer::confine(host.folder, cmd.local_path);
  if (!real.ok()) co_return with_end("download err: ", real.error());
  co_await out.write("start downloading chunk..\r\n");
  auto context = ndn::download::DownloadContext::from_devices(std::nullopt, cmd.remotes);
  auto& manager = host.ndn->chunk_manager();
  // Written through a temporary file beside the target.
  auto writers = one_writer(
      std::make_unique<ndn::utils::LocalChunkWriter>(*real, cmd.chunk_id, manager.ndc(), manager.tracker()));
  // The context and the writers are moved into the download and must not be used here afterwards;
  // real stays behind for the length lookup at the end.
  auto task = co_await ndn::download::download_chunk(host.ndn, cmd.chunk_id, std::nullopt, std::move(context),
                                                     std::move(writers));
  if (!task.ok()) co_return with_end("download err: ", task.error());
  co_await out.write("waiting..\r\n");
  // Taken once the task exists, so the time spent setting it up does not count towards the speed.
  const uint64_t start = host.clock->now();
  auto waited = co_await DebugStub::wait_download(host.clock, *task, cmd.timeout);
  // An outcome that holds something ends the command with it; an empty one lets the closing lines
  // follow.
  if (waited) co_return waited;
  const uint64_t size = DebugStub::local_file_len(real->string());
  const uint64_t now = host.clock->now();
  // The division turns the clock's microseconds into the milliseconds chunk_finish_text expects: a
  // difference of 2500000 becomes 2500 and shows as 2.5 s. The comparison keeps the unsigned
  // subtraction from wrapping if the clock has not moved forward.
  co_await out.write(transfer::chunk_finish_text(size, now > start ? (now - start) / 1000 : 0));
  co_return std::nullopt;
}

boost::asio::awaitable<CommandOutcome> get_file(TransferHost host, ReplyWriter& out, const DebugCommand::GetFile& cmd) {
  if (!host.ndn) co_return std::string(kNoChunkTransfer);
  auto real = transfer::confine(host.folder, cmd.local_path);
  if (!real.ok()) co_return with_end("download err: ", real.error());
  co_await out.write("start downloading file..\r\n");
  auto context = ndn::download::DownloadContext::from_devices(std::nullopt, cmd.remotes);
  // The layout comes from the File in the command, so a chunk list that cannot be laid out ends
  // the command before any download starts.
  auto layout = ndn::utils::ChunkListLayout::from_file(cmd.file);
  if (!layout.ok()) co_return with_end("download err: ", layout.error());
  auto& manager = host.ndn->chunk_manager();
  auto writers = one_writer(std::make_unique<ndn::utils::LocalChunkListWriter>(
      host.ndn->executor(), *real, *layout, manager.ndc(), manager.tracker()));
  // cmd is const and keeps its File, so the download works on a clone.
  auto task = co_await ndn::download::download_file(host.ndn, cmd.file.clone(), std::nullopt, std::move(context),
                                                    std::move(writers));
  if (!task.ok()) co_return with_end("download err: ", task.error());
  co_await out.write("waitting..\r\n");
  auto waited = co_await DebugStub::wait_download(host.clock, *task, cmd.timeout);
  if (waited) co_return waited;
  co_await out.write("download file finish.\r\n");
  co_return std::nullopt;
}

}  // namespace tolm_yro::debug::commands
