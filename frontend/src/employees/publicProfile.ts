// The public profile of an employee the organization publishes as a template: the template lookup,
// the listing line, the profile read, the picture's removal and upload, and the media error rule the
// picture and intro-video panels share.
import { kVendorApiBase } from '../api/apiBase';
import { isNativeShell } from '../bridge/native';
import { envelopeData, kOrgBase, type EmployeesClient } from './client';
import { MediaCommandError, kNeedsDesktop, uploadEmployeePicture } from './mediaCommands';
import { EmployeeMediaError, mediaError, organizationLabel } from './mediaErrors';
import { isObject } from './records';

// The vendor's public website as the texts name it.
export const kSiteName = 'tavro.ai';

export interface PublishedTemplate {
  organizationId: string;
  slug: string;
  displayName: string;
  active: boolean;
  listed: boolean;
  reviewState: string | null;
  reviewReason: string | null;
}

export interface TemplateLookup {
  found: PublishedTemplate | null;
  error: string | null;
}

/** What the other panels of the section are given. */
export interface PublicProfileContext {
  organizationId: string;
  organizationName: string;
  slug: string;
  displayName: string;
  site: string;
  // Only the "Listed" case of the listing line.
  listed: boolean;
  active: boolean;
}

const text = (value: unknown) => (typeof value === 'string' ? value : null);

function templateRows(data: unknown): Record<string, unknown>[] {
  const rows = Array.isArray(data) ? data : isObject(data) ? (data.templates ?? data.items) : undefined;
  return Array.isArray(rows) ? rows.filter(isObject) : [];
}

/** The organization's published template made from this deployment. A 403 means there is none. */
export async function lookupTemplate(client: EmployeesClient, organizationId: string, deploymentId: string, signal?: AbortSignal): Promise<TemplateLookup> {
  const result = await client.request({
    method: 'GET',
    base: kOrgBase,
    path: '/organizations/{organization_id}/templates',
    pathParams: { organization_id: organizationId },
    ...(signal === undefined ? {} : { signal }),
  });
  if (result.error !== undefined || result.data === undefined) {
    if (result.response?.status === 403) return { found: null, error: null };
    const detail = mediaError(result.response?.status, result.error, 'Published Employees could not be loaded').message;
    console.warn('[Employees] the published templates could not be read:', detail);
    return { found: null, error: detail };
  }
  const row = templateRows(envelopeData(result.data) ?? result.data).find((candidate) => candidate.source_deployment_id === deploymentId);
  if (row === undefined) return { found: null, error: null };
  const slug = text(row.slug) ?? '';
  return {
    found: {
      organizationId,
      slug,
      displayName: text(row.display_name) ?? slug,
      active: row.active !== false,
      listed: row.listed === true,
      reviewState: text(row.review_state),
      reviewReason: text(row.review_reason),
    },
    error: null,
  };
}

export interface ListingLine {
  text: string;
  listed: boolean;
}

export function listingLine(template: Pick<PublishedTemplate, 'active' | 'listed' | 'reviewState' | 'reviewReason'>, site: string = kSiteName): ListingLine {
  if (!template.active) return { text: `Not listed on ${site}: taken down by Tavro.`, listed: false };
  if (template.reviewState === 'rejected') {
    const reason = template.reviewReason?.trim() ?? '';
    return { text: `Not listed on ${site}: rejected by Tavro.${reason !== '' ? ` ${reason}` : ''}`, listed: false };
  }
  if (template.reviewState === 'pending') return { text: `Not listed on ${site} yet: waiting for Tavro's review.`, listed: false };
  if (template.listed) return { text: `Listed on ${site}.`, listed: true };
  return { text: `Not listed on ${site}: hidden by you.`, listed: false };
}

export function publicProfileContext(template: PublishedTemplate, organizationName: string | null | undefined, site: string = kSiteName): PublicProfileContext {
  return {
    organizationId: template.organizationId,
    organizationName: organizationLabel(organizationName),
    slug: template.slug,
    displayName: template.displayName,
    site,
    listed: listingLine(template, site).listed,
    active: template.active,
  };
}

export interface TemplateProfile {
  // Absolute, on the vendor API's origin; null without a picture.
  avatarUrl: string | null;
}

/** A media address of the vendor, resolved against its API base; another origin is refused. */
export function mediaAddress(address: string, apiBase: string = kVendorApiBase): string {
  const base = new URL(apiBase);
  let resolved: URL;
  try {
    resolved = new URL(address, base);
  } catch {
    throw new EmployeeMediaError('Vorn returned a media address on another host.', null, null, null);
  }
  if (resolved.origin !== base.origin) throw new EmployeeMediaError('Vorn returned a media address on another host.', null, null, null);
  return resolved.toString();
}

export async function readTemplateProfile(client: EmployeesClient, template: Pick<PublishedTemplate, 'organizationId' | 'slug'>, apiBase: string = kVendorApiBase): Promise<TemplateProfile> {
  const result = await client.request({
    method: 'GET',
    base: kOrgBase,
    path: '/organizations/{organization_id}/templates/{slug}/profile',
    pathParams: { organization_id: template.organizationId, slug: template.slug },
  });
  if (result.error !== undefined) throw mediaError(result.response?.status, result.error, 'The picture could not be loaded');
  const data = envelopeData(result.data) ?? result.data;
  const avatar = isObject(data) ? text(data.avatar_url) : null;
  return { avatarUrl: avatar === null || avatar.trim() === '' ? null : mediaAddress(avatar, apiBase) };
}

export async function removeTemplatePicture(client: EmployeesClient, template: Pick<PublishedTemplate, 'organizationId' | 'slug'>): Promise<void> {
  const result = await client.request({
    method: 'DELETE',
    base: kOrgBase,
    path: '/organizations/{organization_id}/templates/{slug}/avatar',
    pathParams: { organization_id: template.organizationId, slug: template.slug },
  });
  if (result.error !== undefined) throw mediaError(result.response?.status, result.error, 'The picture could not be removed');
}

export interface PictureFile {
  name: string;
  type: string;
  arrayBuffer: () => Promise<ArrayBuffer>;
}

/** Sends the picture through the backend's raw-body command; answers the updated picture record. */
export async function uploadTemplatePicture(file: PictureFile, template: Pick<PublishedTemplate, 'organizationId' | 'slug'>, profileId: string | null): Promise<unknown> {
  if (!isNativeShell()) throw new Error(kNeedsDesktop);
  if (profileId === null || profileId === '') throw new Error('Sign in to change this picture.');
  const bytes = new Uint8Array(await file.arrayBuffer());
  try {
    return await uploadEmployeePicture({
      bytes,
      fileName: file.name,
      contentType: file.type,
      profileId,
      organizationId: template.organizationId,
      templateSlug: template.slug,
    });
  } catch (error) {
    if (error instanceof MediaCommandError && error.status !== undefined && (error.status < 200 || error.status > 299)) {
      throw mediaError(error.status, error.body, 'The picture could not be uploaded');
    }
    throw error;
  }
}

/** The file as a data URL, for the preview. */
export function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error('no data URL')));
    reader.onerror = () => reject(reader.error ?? new Error('unreadable'));
    reader.readAsDataURL(file);
  });
}
