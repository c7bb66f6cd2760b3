/* The J2534-1 v04.04 (and J2534-2) spellings of identifiers that this library names otherwise,
 * so that hosts written against the standard's names compile unchanged. Each is an alias of
 * the library's own name, except the few standard values the library has no name for (the
 * status 0x12, the fixed K-line timing parameters and the programming-voltage switches),
 * which pass through to the VCI like any other value.
 *
 * Names that are the same in both spellings (protocols, ioctls, filter types, most
 * parameters and statuses) are declared once, in j2534_ids.h and j2534vk_common.h. The record
 * aliases PASSTHRU_MSG and SDEVICE follow the records in j2534vk.h and j2534vk_lp64.h. */
#ifndef J2534VK_STD_NAMES_H
#define J2534VK_STD_NAMES_H

/* Status codes */
#define ERR_INVALID_PROTOCOL_ID ERR_PROTOCOL_ID_NOT_SUPPORTED
#define ERR_INVALID_FLAGS ERR_FLAG_NOT_SUPPORTED
#define ERR_TIMEOUT ERR_TIME_OUT
#define ERR_INVALID_TIME_INTERVAL ERR_TIME_INTERVAL_NOT_SUPPORTED
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_INVALID ERR_PIN_NOT_SUPPORTED
#define ERR_INVALID_BAUDRATE ERR_BAUDRATE_NOT_SUPPORTED

/* Protocol identifiers */
#define TP2_0_PS TP20_PS

/* Connect flags (CAN_29BIT_ID and CAN_ID_BOTH share the standard's spelling) */
#define ISO9141_NO_CHECKSUM NO_CS
#define ISO9141_K_LINE_ONLY K_ONLY

/* Transmit flags */
#define ISO15765_FRAME_PAD TXFLAG_PAD
#define ISO15765_ADDR_TYPE TXFLAG_EXT_ADDR /* also the receive status bit */
#define WAIT_P3_MIN_ONLY TXFLAG_P3_ONLY
#define SW_CAN_HV_TX TXFLAG_HV
#define SCI_MODE TXFLAG_SCI
#define SCI_TX_VOLTAGE TXFLAG_SCI_V

/* Receive status */
#define TX_MSG_TYPE RXSTATUS_INT
#define START_OF_MESSAGE RXSTATUS_RX_START
#define ISO15765_FIRST_FRAME RXSTATUS_RX_START /* the older name */
#define RX_BREAK RXSTATUS_RX_BREAK
#define TX_DONE RXSTATUS_TX_DONE
#define TX_INDICATION RXSTATUS_TX_DONE /* both spellings are in use */
#define ISO15765_PADDING_ERROR RXSTATUS_PAD_ERR
#define ISO15765_EXT_ADDR RXSTATUS_EXT_ADDR /* the older name of ISO15765_ADDR_TYPE */
#define SW_CAN_HV_RX RXSTATUS_HV
#define SW_CAN_HS_RX RXSTATUS_HS
#define SW_CAN_NS_RX RXSTATUS_NS
#define J1939_ADDRESS_CLAIMED RXSTATUS_ADDR_OK
#define J1939_ADDRESS_LOST RXSTATUS_ADDR_LOST
#define CONNECTION_ESTABLISHED RXSTATUS_CONN_OK
#define CONNECTION_LOST RXSTATUS_CONN_LOST

/* Configuration parameters fixed by the standard, not adjustable on most interfaces */
#define P1_MIN 0x06
#define P2_MIN 0x08
#define P2_MAX 0x09
#define P3_MAX 0x0B
#define P4_MAX 0x0D

/* PassThruSetProgrammingVoltage */
#define SHORT_TO_GROUND 0xFFFFFFFEU
#define VOLTAGE_OFF 0xFFFFFFFFU

#endif /* J2534VK_STD_NAMES_H */
