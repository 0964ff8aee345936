#ifndef ORSAN_LWIPOPTS_H
#define ORSAN_LWIPOPTS_H

/* The stack terminates every TCP flow that enters the TUN device and hands the bytes to
 * the proxy. Pools come from the heap; the inbound caps flows and buffered bytes itself. */

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_CALLBACK_API 1

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 4096
#define MEMP_NUM_TCP_PCB_LISTEN 1024
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_SYS_TIMEOUT 8

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 0
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_NUM_ADDRESSES 1
#define LWIP_IPV6_SCOPES 0
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define IP_DEFAULT_TTL 64
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_NETIF_TX_SINGLE_PBUF 1
/* Segments from the device stay in the memory the packet was read into. */
#define LWIP_SUPPORT_CUSTOM_PBUF 1
#define SO_REUSE 1

/* The kernel hands the device well-formed packets; checking them again costs time. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
/* A device that cuts up large segments fills their TCP checksums too. */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

#define LWIP_TCP 1
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_WND (512 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN 2048
/* Window updates go out in large steps, a quarter of the flow's window: each one written
 * makes the system send to the device inside our write. Windows start at 64 KiB and grow
 * to TCP_WND while memory allows. */
struct tcp_pcb;
unsigned int orsan_tcp_update_threshold(const struct tcp_pcb* pcb);
#define TCP_WND_UPDATE_THRESHOLD orsan_tcp_update_threshold(pcb)
#define TCP_SNDLOWAT (2 * TCP_MSS + 1)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (256 * 1024)
#define TCP_OOSEQ_MAX_PBUFS 256
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
/* TIME_WAIT (2 MSL) re-acknowledges a lost last FIN; the only peer is this host's own
 * stack over the device, a few seconds are plenty. */
#define TCP_MSL 2500UL
#define TCP_MAXRTX 8
#define TCP_SYNMAXRTX 4
#define LWIP_CALCULATE_EFF_SEND_MSS 1

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_DEBUG 0

#endif
