// SPDX-License-Identifier: MIT
{ VakorDLL for Delphi and Free Pascal: the library's eight functions and its result codes.

  Add this unit to the project and put the library where the program finds it: on Windows
  VakorDLL.dll beside the program (x86\bin for a 32-bit program, x64\bin for a 64-bit one);
  on Linux the package libvakordll (libVakorDLL.so.1).

  Types: the same widths in every Delphi and Free Pascal, 32-bit and 64-bit:
    Integer   32-bit signed: handles, results, the pass-through length
    Cardinal  32-bit unsigned: baud rate, byte counts
    Byte      8-bit: parity, stop bits, data bits
    PAnsiChar texts, one byte per character (PChar is wide from Delphi 2009 on)
    PByte     byte buffers (pass @Buffer[0])
  LongInt and LongWord are 64-bit on some Delphi targets and are not used.

  Example:
    var
      Port, Length, Result: Integer;
      Reply: array[0..VAKOR_REPLY_SIZE - 1] of Byte;
    begin
      Port := Vakor_OpenSerialPort('COM3', 9600, VAKOR_PARITY_NONE, VAKOR_STOP_BITS_ONE, 8);  // 8N1
      if Port <= 0 then Exit;
      Length := 4;
      Result := Vakor_PassThroughCmd(Port, Length, '0102', @Reply[0]);
      // on success Length is the reply's length; the status is Reply[4], the data Reply[5..Length - 3]
      Vakor_CloseSerialPort(Port);
    end; }
unit VakorDLL;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}
{ Delphi 5 and earlier define WIN32 only. }
{$IFDEF WIN32}{$IFNDEF MSWINDOWS}{$DEFINE MSWINDOWS}{$ENDIF}{$ENDIF}

interface

{$IFDEF MSWINDOWS}{$IFNDEF FPC}
{ PByte: Delphi 2007 and earlier declare it in Windows, later ones in System as well. }
uses
  Windows;
{$ENDIF}{$ENDIF}

const
  { Result codes: 0 or more is success (a handle, a count or 0); negative codes are the
    library's (their meanings: VakorDLL.h, README), positive values other than handles and
    counts are system error numbers. }
  VAKOR_OK = 0;
  VAKOR_E_REPLY_CHECK = -1001;
  VAKOR_E_ARGUMENT = -1002;
  VAKOR_E_INVALID_HANDLE = -1020;
  VAKOR_E_TIMEOUT = -1030;
  VAKOR_E_SEND = -1031;
  VAKOR_E_NO_REPLY = -1032;
  VAKOR_E_PORT_UNAVAILABLE = -1033;
  VAKOR_E_PURGE_RX = -1034;
  VAKOR_E_PURGE_TX = -1035;
  VAKOR_E_INVALID_PARAMETER = -1036;
  VAKOR_E_PARAMETER = -1050;
  VAKOR_E_SETTINGS = -1051;
  VAKOR_E_PORT_NAME = -1053;
  VAKOR_E_REPLY_LENGTH = -1055;
  VAKOR_E_TRANSFER = -1100;

  { Buffer sizes. }
  VAKOR_VERSION_SIZE = 15;             { Vakor_GetDllVersion: 'VakorDll 1.0.0' and its NUL }
  VAKOR_PARA_SIZE = 12;                { Vakor_GetSerialPortPara's value }
  VAKOR_REPLY_SIZE = 255;              { Vakor_PassThroughCmd's reply }
  VAKOR_COMMAND_MAX = 498;             { the longest command text, in characters }

  { Parity codes of Vakor_OpenSerialPort (Frame letters N O E M S). }
  VAKOR_PARITY_NONE = 0;
  VAKOR_PARITY_ODD = 1;
  VAKOR_PARITY_EVEN = 2;
  VAKOR_PARITY_MARK = 3;
  VAKOR_PARITY_SPACE = 4;
  { Stop-bits codes of Vakor_OpenSerialPort (Frame 1, 1.5, 2; one and a half with 5 data bits only). }
  VAKOR_STOP_BITS_ONE = 0;
  VAKOR_STOP_BITS_ONE_AND_HALF = 1;
  VAKOR_STOP_BITS_TWO = 2;

  {$IFDEF MSWINDOWS}
  VakorLibrary = 'VakorDLL.dll';
  {$ELSE}
  VakorLibrary = 'libVakorDLL.so.1';   { the shared library's SONAME }
  {$ENDIF}

{ On Windows the functions are stdcall (on 64-bit Windows there is one convention), elsewhere cdecl. }
function Vakor_OpenSerialPort(Name: PAnsiChar; BaudRate: Cardinal; Parity, StopBits, DataBits: Byte): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;
function Vakor_CloseSerialPort(Port: Integer): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;
{ Value: a buffer of VAKOR_PARA_SIZE bytes. }
function Vakor_GetSerialPortPara(Port: Integer; Name: PAnsiChar; Value: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;
function Vakor_SetSerialPortPara(Port: Integer; Name: PAnsiChar; Value: PAnsiChar): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;
function Vakor_Transmit(Port: Integer; Data: PByte; Count: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;
function Vakor_Receive(Port: Integer; Buffer: PByte; Capacity: Cardinal): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;
{ Length: the command's length in characters; on success the reply's length. Reply: a
  buffer of VAKOR_REPLY_SIZE bytes. }
function Vakor_PassThroughCmd(Port: Integer; var Length: Integer; Command: PAnsiChar; Reply: PByte): Integer;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;
{ Buffer: VAKOR_VERSION_SIZE bytes. }
procedure Vakor_GetDllVersion(Buffer: PAnsiChar);
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external VakorLibrary;

implementation

end.
