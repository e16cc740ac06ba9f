/* The helper daemon's unix-socket protocol as both ends speak it: the daemon
   (tun-helper) and the desktop plug-in that asks it for a utun.

   A request is "key=value" lines ending in an END line:
     action=create | action=close   (always the first line)
     mtu=<decimal>  address=<text>  routes=<list>  dns=<list>  hosts=<list>
   Lists are items separated by TH_LIST_SEPARATOR; values hold only ASCII
   letters, digits and TH_VALUE_PUNCT. The reply is one JSON object whose
   top-level TH_REPLY_OK member says whether it worked; a failed reply has
   TH_REPLY_ERROR, a created one the utun's descriptor alongside (SCM_RIGHTS). */
#ifndef QUORB_TUN_HELPER_SHARED_HELPER_PROTOCOL_H
#define QUORB_TUN_HELPER_SHARED_HELPER_PROTOCOL_H

#define TH_SOCKET_PATH "/var/run/com.tovalin.tunhelper.sock"
#define TH_SOCKET_ENV "QUORB_TUNHELPER_SOCKET" /* overrides TH_SOCKET_PATH on both ends */

/* Limits */
#define TH_REQUEST_SIZE 16384 /* one read of at most TH_REQUEST_SIZE - 1 bytes */
#define TH_REPLY_SIZE 8192    /* replies hold at most TH_REPLY_SIZE - 1 bytes */
#define TH_TEXT_SIZE 2048     /* a value keeps its first TH_TEXT_SIZE - 1 bytes */
#define TH_TABLE_SLOTS 64     /* items kept of each list */
#define TH_DEFAULT_MTU 1500

/* Request */
#define TH_ACTION_CREATE_LINE "action=create\n"
#define TH_ACTION_CLOSE_LINE "action=close\n"
#define TH_END "END"
#define TH_CLOSE_REQUEST TH_ACTION_CLOSE_LINE TH_END "\n"
#define TH_KEY_MTU "mtu"
#define TH_KEY_ADDRESS "address"
#define TH_KEY_ROUTES "routes"
#define TH_KEY_DNS "dns"
#define TH_KEY_HOSTS "hosts"
#define TH_LIST_SEPARATOR ','
#define TH_VALUE_PUNCT "-./:[]_"

/* Reply */
#define TH_REPLY_OK "ok"
#define TH_REPLY_ERROR "error"
#define TH_REPLY_NAME "name"
#define TH_REPLY_MTU "mtu"
#define TH_REPLY_DNS_APPLIED "dnsApplied"
#define TH_REPLY_DNS_SERVICE "dnsService"
#define TH_REPLY_CLOSED "{\"" TH_REPLY_OK "\":true,\"closed\":true}"
#define TH_REPLY_UNKNOWN "{\"" TH_REPLY_OK "\":false,\"" TH_REPLY_ERROR "\":\"unknown action\"}"

#endif
