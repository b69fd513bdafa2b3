// The file access of the operations program, carried to the file server of
// the desktop user's graphical program: one request and reply per call.
#pragma once

#include <boost/asio/io_context.hpp>

#include "FileOperationBase.h"
#include "SocketClient.h"
#include "WQDUtility.h"

namespace JEXUtility {

class FileOperationClient : public FileOperationBase,
                            public SocketClient,
                            public WqdUtilityLib::WQDUtility::FileOperationCallback {
 public:
  using W = WqdUtilityLib::WQDUtility;

  explicit FileOperationClient(boost::asio::io_context& io) : SocketClient(io) {}

  // Connects to the file server of the user the request is for (see
  // requesting_user): in that user's socket folder, and only to a server
  // run by that user or root.
  bool connectServer(int port);

  W::FileOpenStatus open(const WqdUtilityLib::STRING& path, W::FileOpenType type, W::HandleType& handle) override;
  bool seek(W::HandleType handle, int64_t position) override;
  bool write(W::HandleType handle, uint32_t size, const uint8_t* data) override;
  bool read(W::HandleType handle, uint32_t size, uint32_t& readSize, uint8_t* buffer) override;
  bool setEOF(W::HandleType handle, int64_t length) override;
  void close(W::HandleType handle) override;
  bool getFileSize(W::HandleType handle, uint64_t& size) override;
  bool getFileTime(W::HandleType handle, W::FileTime& times) override;
  bool setFileTime(const WqdUtilityLib::STRING& path, const W::FileTime& times) override;
  bool deleteFile(const WqdUtilityLib::STRING& path) override;
  bool setFileAttribute(const WqdUtilityLib::STRING& path, W::Attributes attributes) override;
  W::CreateDirectoryResult createDirectory(const WqdUtilityLib::STRING& path) override;
  bool deleteDirectory(const WqdUtilityLib::STRING& path) override;

  std::shared_ptr<PTREE_TYPE> do_send_receive(const PTREE_TYPE& request, const std::wstring& op_type, bool& ok);
  std::shared_ptr<PTREE_TYPE> do_simple_command(PTREE_TYPE& request, W::HandleType handle, const std::wstring& op_type,
                                                bool& ok);
};

}  // namespace JEXUtility
