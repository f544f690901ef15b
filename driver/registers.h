#pragma once

// The card models and their registers, as the driver drives them (and the card models in card/ decode them).

#include <cstdint>

// PCI identity of the cards and the subsystem ids that tell the models apart: values of this system's own.
constexpr std::uint16_t CardVendorId = 0x56D1;
constexpr std::uint16_t CardDeviceId = 0x0D01;
constexpr std::uint16_t CardSubsystemVendorId = 0x56D1;
constexpr std::uint16_t CardModelA = 0x4D41;
constexpr std::uint16_t CardModelB = 0x4D42;
constexpr std::uint16_t CardModelC = 0x4D43;
constexpr std::uint16_t CardModelD = 0x4D44;
constexpr std::uint16_t CardModelE = 0x4D45;

// Added to the subsystem id in ModelCode for cards driven through single status bits instead of FIFO counts.
constexpr std::uint32_t FlagRegisterVariant = 0x10000;

// Configuration space.
constexpr std::uint32_t ConfigSpaceSize = 256;
constexpr std::uint32_t ConfigSubsystemVendorId = 0x2C;
constexpr std::uint32_t ConfigSubsystemId = 0x2E;

// The controller's register block in I/O space (offsets from PortBase).
constexpr std::uint32_t IoBlockLength = 16;
constexpr std::uint32_t RegData = 0;         // write: into the write FIFO; read: from the read FIFO
constexpr std::uint32_t RegHandshake = 1;    // CardModelD and CardModelE: status bits; CardModelD handshakes
constexpr std::uint32_t RegStatus = 4;       // CardModelB and CardModelC: status and control
constexpr std::uint32_t RegReadCount = 6;    // 16 bits: bytes in the read FIFO
constexpr std::uint32_t RegStatusByte = 8;   // CardModelB and CardModelC: the status byte; signal register
constexpr std::uint32_t RegWriteCount = 10;  // 16 bits: bytes in the write FIFO
constexpr std::uint32_t RegRecordFifo = 12;  // CardModelB: the current data record, a byte a read

// RegStatus bits.
constexpr std::uint8_t StatusWriteFull = 0x01;      // flag variant: the write FIFO takes nothing
constexpr std::uint8_t StatusReadEmpty = 0x04;      // flag variant: no read byte ready
constexpr std::uint8_t StatusPending = 0x20;        // an interrupt is pending; written back set: acknowledged
constexpr std::uint8_t StatusEnable = 0x40;         // interrupt enable
constexpr std::uint8_t StatusInterrupt = StatusPending | StatusEnable;
constexpr std::uint8_t StatusRecordEnd = 0x80;      // the record FIFO holds no more bytes

// RegHandshake bits.
constexpr std::uint8_t ModelEReadEmpty = 0x01;      // no read byte ready
constexpr std::uint8_t ModelEWriteReady = 0x02;     // the write FIFO takes a byte
constexpr std::uint8_t ModelDStatusWaiting = 0x04;  // a status byte waits
constexpr std::uint8_t ModelDReadEmpty = 0x20;      // flag variant: no read byte ready
constexpr std::uint8_t ModelDWriteFull = 0x40;      // flag variant: the write FIFO takes nothing
// CardModelD handshake values written to RegHandshake; after HandshakeFetch a read returns the status byte.
constexpr std::uint8_t HandshakeReset = 1;
constexpr std::uint8_t HandshakeSync = 0x80;
constexpr std::uint8_t HandshakeStep1 = 2;
constexpr std::uint8_t HandshakeStep2 = 4;
constexpr std::uint8_t HandshakeFetch = 6;

// The PCI bridge: a 128-byte I/O range with its interrupt control/status register.
constexpr std::uint32_t BridgeRangeLength = 128;
constexpr std::uint32_t BridgeIntcsr = 0x4C;
constexpr std::uint32_t IntcsrLocal1Enable = 0x01;
constexpr std::uint32_t IntcsrLocal1Active = 0x04;
constexpr std::uint32_t IntcsrPciEnable = 0x40;
constexpr std::uint32_t IntcsrClaim = IntcsrLocal1Enable | IntcsrLocal1Active | IntcsrPciEnable;
// Written to the register's second byte: edge-triggered local interrupt 1, and the latched edge cleared.
constexpr std::uint8_t IntcsrEdgeClear = 5;

// The memory window that holds a data record.
constexpr std::uint32_t LargeWindow = 512;
constexpr std::uint32_t SmallWindow = 128;

// The signal written by IOCTL_SIGNAL_CONTROLLER.
constexpr std::uint8_t ControllerSignal = 0x80;
