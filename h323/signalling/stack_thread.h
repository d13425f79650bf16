// The threads of the stack (signalling, H.245 control): each runs one
// function and deletes itself; the endpoint counts them so that its
// destructor can wait for every one to end.
#pragma once

#include <functional>
#include <string>

#include "platform/thread.h"

class H323EndPoint;

namespace h323 {

class StackThread : public PThread {
 public:
  static void Start(H323EndPoint& endpoint, const std::string& name, std::function<void()> body);

 protected:
  void Main() override;

 private:
  StackThread(H323EndPoint& endpoint, const std::string& name, std::function<void()> body);
  H323EndPoint& endpoint;
  std::function<void()> body;
};

}  // namespace h323
