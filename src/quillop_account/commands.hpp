#pragma once

// The account's IPC commands. Every one but the first is a runtime task; a failure answers
// the `AccountError` JSON object as the command's error (never a bare text), so no token or
// password can reach the command layer's failure line.
//
//   cmd_quillop_account_api_base {}                                   -> the base URL text
//   cmd_quillop_register_start {email}                                -> {"ok":true}
//   cmd_quillop_reset_start {email}                                   -> {"ok":true}
//   cmd_quillop_register_verify {email, code, password, deviceLabel?} -> {"user"}
//   cmd_quillop_reset_confirm {email, code, password, deviceLabel?}   -> {"user"}
//   cmd_quillop_password_login {email, password, deviceLabel?}        -> {"user"}
//   cmd_quillop_wechat_qrcode {}                                      -> {qrcodeUrl, state, expiresIn}
//   cmd_quillop_wechat_poll {state, deviceLabel?}                     -> {"status", "user"?}
//   cmd_quillop_logout {}                                             -> {"ok", "revokeFailed"?}
//   cmd_quillop_account_status {}                                     -> AccountStatus
//   cmd_quillop_relay_catalog {}                                      -> RelayCatalog
//   cmd_quillop_relay_trial_claim {}                                  -> {credits, balance}
//   cmd_quillop_buy_token_pack {skuId, channel?}                      -> SubscribeResult
//   cmd_quillop_payment_channels {}                                   -> [channel, ...]
//   cmd_quillop_purchasable_plan {}                                   -> PurchasablePlan or null
//   cmd_quillop_subscribe {planCode?, channel?}                       -> SubscribeResult
//   cmd_quillop_order_status {orderId}                                -> {"status"}
//   cmd_quillop_submit_feedback {input: FeedbackInput}                -> {ticketId, createdAt}
//
// The commands reach the manager through the application's `QuillopAccountService`.

#include <span>

#include "framework/command.hpp"

namespace quillop::quillop_account {

std::span<framework::Command const> commands();

}  // namespace quillop::quillop_account
