// Where the Dadod home page and the phone app's store pages are. Not given yet: an empty address
// draws no link.
export const kDadodHomeUrl = '';

export interface StoreBadge {
  platform: 'apple' | 'google';
  label: string;
  caption: string;
  store: string;
  rating: string;
  count: string;
  url: string;
}

export const kStoreBadges: readonly StoreBadge[] = [
  { platform: 'apple', label: 'Download Dadod on the App Store', caption: 'Download on the', store: 'App Store', rating: '4.9', count: '970+ ratings', url: '' },
  { platform: 'google', label: 'Get Dadod on Google Play', caption: 'Get it on', store: 'Google Play', rating: '4.8', count: '2.9k+ reviews', url: '' },
];

// A badge with no store address would be a rating with no store to reach: it is not drawn.
export const shownBadges = (badges: readonly StoreBadge[]) => badges.filter((badge) => badge.url !== '');
